// Secret protection with libsodium; see secret.h.
#include "platform/secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define SECRET_FOLDER_SIZE 512
#define SECRET_PATH_SIZE (SECRET_FOLDER_SIZE + 48)

static char s_folder[SECRET_FOLDER_SIZE];
static int s_readOnly = 0;
static int s_keyRemade = 0;
static char s_error[SECRET_ERROR_SIZE];

void Secret_SetFolder(const char *folder) { snprintf(s_folder, sizeof s_folder, "%s", folder); }
void Secret_SetReadOnly(int on) { s_readOnly = on != 0; }
const char *Secret_LastError() { return s_error; }
int Secret_TakeKeyRemade()
{
    const int was = s_keyRemade;
    s_keyRemade = 0;
    return was;
}

static void FolderPath(char *path, size_t size, const char *name)
{
    size_t n = strlen(s_folder);
    const char *sep = (n > 0 && s_folder[n - 1] != '/') ? "/" : "";
    snprintf(path, size, "%s%s%s", s_folder[0] ? s_folder : ".", s_folder[0] ? sep : "/", name);
}

enum { KEY_READ = 1, KEY_MISSING = 0, KEY_SHORT = -1, KEY_UNREADABLE = -2 };

static int ReadKey(unsigned char key[crypto_secretbox_KEYBYTES])
{
    char path[SECRET_PATH_SIZE];
    FolderPath(path, sizeof path, SECRET_KEY_FILE);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KEY_MISSING : KEY_UNREADABLE;
    ssize_t r = read(fd, key, crypto_secretbox_KEYBYTES);
    close(fd);
    if (r < 0)
        return KEY_UNREADABLE;
    return r == (ssize_t)crypto_secretbox_KEYBYTES ? KEY_READ : KEY_SHORT;
}

static void SetError(const char *what, int err)
{
    snprintf(s_error, sizeof s_error, "%s: %s", what, strerror(err));
}

// The new key goes to a temporary file first; only a whole, synced file is
// put in place. replace: over an empty or short key file (rename), else only
// where none exists (link fails with EEXIST when another copy was quicker).
static int WriteNewKey(unsigned char key[crypto_secretbox_KEYBYTES], int replace)
{
    char path[SECRET_PATH_SIZE], tmp[SECRET_PATH_SIZE];
    FolderPath(path, sizeof path, SECRET_KEY_FILE);
    char name[64];
    snprintf(name, sizeof name, "%s.%ld.tmp", SECRET_KEY_FILE, (long)getpid());
    FolderPath(tmp, sizeof tmp, name);
    crypto_secretbox_keygen(key);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetError("cannot create the key file", errno);
        return 0;
    }
    const ssize_t w = write(fd, key, crypto_secretbox_KEYBYTES);
    int ok = w == (ssize_t)crypto_secretbox_KEYBYTES;
    int err = ok ? 0 : (w < 0 ? errno : ENOSPC); // a short write is a full disk
    if (ok && fsync(fd) != 0) {
        ok = 0;
        err = errno;
    }
    close(fd);
    if (!ok) {
        unlink(tmp);
        SetError("cannot write the key file", err);
        return 0;
    }
    int placed = replace ? rename(tmp, path) : link(tmp, path);
    err = errno;
    if (!replace || placed != 0)
        unlink(tmp);
    if (placed != 0) {
        if (!replace && err == EEXIST)
            return ReadKey(key) == KEY_READ; // another copy made it first: use that one
        SetError("cannot put the key file in place", err);
        return 0;
    }
    // The new name must survive a power cut too.
    char dir[SECRET_PATH_SIZE];
    FolderPath(dir, sizeof dir, ".");
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 1;
}

// The key to seal with: the one in the file, or a new one. Copies of the
// program that save at once hold the folder's lock while they decide, so
// they never seal under two different keys.
static int GetOrCreateKey(unsigned char key[crypto_secretbox_KEYBYTES])
{
    int got = ReadKey(key);
    if (got == KEY_READ)
        return 1;
    if (s_readOnly) {
        snprintf(s_error, sizeof s_error, "%s", got == KEY_MISSING ? "no key file yet (nothing is written now)"
                                                                   : "the key file is unusable (nothing is written now)");
        return 0;
    }
    if (got == KEY_UNREADABLE) {
        SetError("cannot read the key file", EACCES);
        return 0;
    }
    char dir[SECRET_PATH_SIZE];
    FolderPath(dir, sizeof dir, ".");
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0)
        flock(dfd, LOCK_EX);
    got = ReadKey(key); // again, under the lock
    int ok = got == KEY_READ;
    if (!ok && got != KEY_UNREADABLE) {
        ok = WriteNewKey(key, got == KEY_SHORT);
        if (ok && got == KEY_SHORT)
            s_keyRemade = 1;
    } else if (!ok) {
        SetError("cannot read the key file", EACCES);
    }
    if (dfd >= 0)
        close(dfd); // releases the lock
    return ok;
}

int Secret_KeyFileState()
{
    unsigned char key[crypto_secretbox_KEYBYTES];
    int got = ReadKey(key);
    sodium_memzero(key, sizeof key);
    return got;
}

int Secret_Protect(const char *clear, char *out, size_t out_size)
{
    if (out_size)
        out[0] = '\0';
    s_error[0] = '\0';
    if (sodium_init() < 0) {
        snprintf(s_error, sizeof s_error, "the crypto library could not start");
        return 0;
    }
    size_t n = strlen(clear);
    if (n > SECRET_CLEAR_MAX) {
        snprintf(s_error, sizeof s_error, "longer than %d characters", SECRET_CLEAR_MAX);
        return 0;
    }
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!GetOrCreateKey(key))
        return 0;
    unsigned char box[crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + SECRET_CLEAR_MAX];
    randombytes_buf(box, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box + crypto_secretbox_NONCEBYTES, (const unsigned char *)clear, n, box, key);
    sodium_memzero(key, sizeof key);
    size_t boxLen = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + n;
    size_t prefix = strlen(SECRET_PREFIX);
    size_t need = prefix + sodium_base64_ENCODED_LEN(boxLen, sodium_base64_VARIANT_ORIGINAL);
    if (need > out_size) {
        snprintf(s_error, sizeof s_error, "no room for the sealed text");
        return 0;
    }
    memcpy(out, SECRET_PREFIX, prefix);
    sodium_bin2base64(out + prefix, out_size - prefix, box, boxLen, sodium_base64_VARIANT_ORIGINAL);
    return 1;
}

int Secret_Unprotect(const char *stored, char *clear, size_t clear_size)
{
    if (clear_size == 0)
        return 0;
    clear[0] = '\0';
    size_t prefix = strlen(SECRET_PREFIX);
    if (strncmp(stored, SECRET_PREFIX, prefix) != 0) {
        snprintf(clear, clear_size, "%s", stored);
        return 2;
    }
    if (sodium_init() < 0)
        return 0;
    unsigned char box[crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + SECRET_CLEAR_MAX];
    size_t boxLen = 0;
    const char *b64 = stored + prefix;
    if (sodium_base642bin(box, sizeof box, b64, strlen(b64), nullptr, &boxLen, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        boxLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return 0;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (ReadKey(key) != KEY_READ)
        return 0;
    unsigned char plain[SECRET_CLEAR_MAX + 1];
    size_t plainLen = boxLen - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    int ok = crypto_secretbox_open_easy(plain, box + crypto_secretbox_NONCEBYTES,
                                        boxLen - crypto_secretbox_NONCEBYTES, box, key) == 0;
    sodium_memzero(key, sizeof key);
    if (!ok || plainLen >= clear_size) {
        sodium_memzero(plain, sizeof plain);
        return 0;
    }
    memcpy(clear, plain, plainLen);
    clear[plainLen] = '\0';
    sodium_memzero(plain, sizeof plain);
    return 1;
}
