// Secret protection with libsodium; see secret.h.
#include "platform/secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#define SECRET_FOLDER_SIZE 512
#define SECRET_CLEAR_MAX 255

static char s_folder[SECRET_FOLDER_SIZE];

void Secret_SetFolder(const char *folder) { snprintf(s_folder, sizeof s_folder, "%s", folder); }

static void KeyPath(char *path, size_t size)
{
    // An empty folder yields the bare file name, relative to the working directory; "/a" and "/a/"
    // both yield "/a/" plus the name.
    size_t n = strlen(s_folder);
    const char *sep = (n > 0 && s_folder[n - 1] != '/') ? "/" : "";
    snprintf(path, size, "%s%s%s", s_folder, sep, SECRET_KEY_FILE);
}

static int ReadKey(unsigned char key[crypto_secretbox_KEYBYTES])
{
    char path[SECRET_FOLDER_SIZE + 32];
    KeyPath(path, sizeof path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t r = read(fd, key, crypto_secretbox_KEYBYTES);
    close(fd);
    // A short file counts as no key. CreateKey then meets EEXIST, reads it again and fails, so an
    // existing key file is never overwritten.
    return r == (ssize_t)crypto_secretbox_KEYBYTES;
}

static int CreateKey(unsigned char key[crypto_secretbox_KEYBYTES])
{
    char path[SECRET_FOLDER_SIZE + 32];
    KeyPath(path, sizeof path);
    crypto_secretbox_keygen(key);
    // O_EXCL: two instances saving at once must not each make their own key.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // If another instance created the file first, its key replaces the one just generated in the
    // caller's buffer.
    if (fd < 0)
        return errno == EEXIST ? ReadKey(key) : 0;
    // Text sealed under a key that never reached the disk could not be opened again, so success
    // requires the full write and the fsync.
    int ok = write(fd, key, crypto_secretbox_KEYBYTES) == (ssize_t)crypto_secretbox_KEYBYTES && fsync(fd) == 0;
    fchmod(fd, 0600);
    close(fd);
    return ok;
}

int Secret_Protect(const char *clear, char *out, size_t out_size)
{
    if (out_size)
        out[0] = '\0';
    // Repeated calls are fine: libsodium returns 1 when already initialised, and only a negative
    // value is failure.
    if (sodium_init() < 0)
        return 0;
    size_t n = strlen(clear);
    if (n > SECRET_CLEAR_MAX)
        return 0;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!ReadKey(key) && !CreateKey(key))
        return 0;
    // Layout is nonce, MAC, ciphertext. The nonce is drawn anew per call, so equal secrets give
    // different texts, and it travels along because opening needs it.
    unsigned char box[crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + SECRET_CLEAR_MAX];
    randombytes_buf(box, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box + crypto_secretbox_NONCEBYTES, (const unsigned char *)clear, n, box, key);
    sodium_memzero(key, sizeof key);
    size_t boxLen = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + n;
    size_t prefix = strlen(SECRET_PREFIX);
    // The encoded length includes the terminator: 19 characters make a 59-byte box, 80 Base64
    // characters plus 1, and with the 6-character prefix need is 87.
    size_t need = prefix + sodium_base64_ENCODED_LEN(boxLen, sodium_base64_VARIANT_ORIGINAL);
    if (need > out_size)
        return 0;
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
    // With no end pointer, libsodium rejects trailing characters that are not Base64. The box size
    // caps the plaintext at 255 bytes, and the minimum length keeps the plainLen subtraction from
    // wrapping.
    if (sodium_base642bin(box, sizeof box, b64, strlen(b64), nullptr, &boxLen, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        boxLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return 0;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!ReadKey(key))
        return 0;
    unsigned char plain[SECRET_CLEAR_MAX + 1];
    size_t plainLen = boxLen - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    int ok = crypto_secretbox_open_easy(plain, box + crypto_secretbox_NONCEBYTES,
                                        boxLen - crypto_secretbox_NONCEBYTES, box, key) == 0;
    sodium_memzero(key, sizeof key);
    // Equality fails too, because the terminator needs a byte: 19 characters require a clear_size
    // of 20.
    if (!ok || plainLen >= clear_size) {
        sodium_memzero(plain, sizeof plain);
        return 0;
    }
    memcpy(clear, plain, plainLen);
    clear[plainLen] = '\0';
    sodium_memzero(plain, sizeof plain);
    return 1;
}
