// Sealed secrets and their key file: a key file is written whole or not at
// all, an empty or short one is made anew, and a value sealed under a lost
// key says so instead of opening.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/secret.h"

namespace {

class SecretTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dalvenor-secret-XXXXXX";
        dir_ = mkdtemp(tmpl);
        Secret_SetFolder(dir_.c_str());
        Secret_SetReadOnly(0);
    }
    void TearDown() override
    {
        Secret_SetReadOnly(0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string KeyPath() const { return dir_ + "/" + SECRET_KEY_FILE; }
    long KeySize() const
    {
        struct stat st;
        return stat(KeyPath().c_str(), &st) == 0 ? (long)st.st_size : -1;
    }
    int Files() const
    {
        std::string cmd = "ls -A '" + dir_ + "' | wc -l";
        FILE *f = popen(cmd.c_str(), "r");
        int n = -1;
        if (f) {
            if (fscanf(f, "%d", &n) != 1)
                n = -1;
            pclose(f);
        }
        return n;
    }
    std::string dir_;
};

TEST_F(SecretTest, SealsAndOpensWithAKeyFileOfMode0600)
{
    char sealed[SECRET_TEXT_MAX], clear[64];
    ASSERT_EQ(Secret_Protect("pa55 word", sealed, sizeof sealed), 1) << Secret_LastError();
    EXPECT_EQ(std::string(sealed).rfind(SECRET_PREFIX, 0), 0u);
    EXPECT_EQ(Secret_Unprotect(sealed, clear, sizeof clear), 1);
    EXPECT_STREQ(clear, "pa55 word");
    struct stat st;
    ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(Files(), 1); // no temporary file left behind
    EXPECT_EQ(Secret_Unprotect("plain", clear, sizeof clear), 2);
}

TEST_F(SecretTest, AFullDiskLeavesNoKeyFileAndSealingWorksOnceThereIsRoom)
{
    // A write limit of 0 bytes fails every write as a full disk does.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = {0, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    char sealed[SECRET_TEXT_MAX];
    const int rc = Secret_Protect("pa55", sealed, sizeof sealed);
    const std::string why = Secret_LastError();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(sealed, "");
    EXPECT_EQ(KeySize(), -1) << "no empty key file may stay behind";
    EXPECT_EQ(Files(), 0);
    EXPECT_NE(why.find("cannot write the key file"), std::string::npos) << why;
    // The disk has room again: sealing works.
    ASSERT_EQ(Secret_Protect("pa55", sealed, sizeof sealed), 1) << Secret_LastError();
    EXPECT_EQ(KeySize(), 32);
}

TEST_F(SecretTest, AnEmptyOrShortKeyFileIsMadeAnew)
{
    for (int size : {0, 1, 31}) {
        SCOPED_TRACE(size);
        {
            std::ofstream f(KeyPath(), std::ios::binary | std::ios::trunc);
            f << std::string((size_t)size, 'k');
        }
        EXPECT_EQ(Secret_KeyFileState(), -1);
        char clear[32];
        EXPECT_EQ(Secret_Unprotect("PROT1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", clear, sizeof clear), 0);
        char sealed[SECRET_TEXT_MAX];
        ASSERT_EQ(Secret_Protect("again", sealed, sizeof sealed), 1) << Secret_LastError();
        EXPECT_EQ(Secret_TakeKeyRemade(), 1);
        EXPECT_EQ(Secret_TakeKeyRemade(), 0); // told once
        EXPECT_EQ(KeySize(), 32);
        EXPECT_EQ(Secret_KeyFileState(), 1);
        EXPECT_EQ(Secret_Unprotect(sealed, clear, sizeof clear), 1);
        EXPECT_STREQ(clear, "again");
    }
}

TEST_F(SecretTest, AWholeKeyFileIsKeptAndAValueSealedUnderALostKeyDoesNotOpen)
{
    char sealed[SECRET_TEXT_MAX], clear[32];
    ASSERT_EQ(Secret_Protect("first", sealed, sizeof sealed), 1);
    std::ifstream f(KeyPath(), std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    char second[SECRET_TEXT_MAX];
    ASSERT_EQ(Secret_Protect("second", second, sizeof second), 1);
    std::ifstream g(KeyPath(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>()), key);
    unlink(KeyPath().c_str());
    ASSERT_EQ(Secret_Protect("third", second, sizeof second), 1); // a new key
    EXPECT_EQ(Secret_Unprotect(sealed, clear, sizeof clear), 0);
    EXPECT_STREQ(clear, "");
}

TEST_F(SecretTest, ReadOnlyModeNeverCreatesTheKeyFile)
{
    Secret_SetReadOnly(1);
    char sealed[SECRET_TEXT_MAX];
    EXPECT_EQ(Secret_Protect("x", sealed, sizeof sealed), 0);
    EXPECT_EQ(Files(), 0);
    Secret_SetReadOnly(0);
    ASSERT_EQ(Secret_Protect("x", sealed, sizeof sealed), 1);
    Secret_SetReadOnly(1);
    EXPECT_EQ(Secret_Protect("y", sealed, sizeof sealed), 1); // an existing key is used
}

} // namespace
