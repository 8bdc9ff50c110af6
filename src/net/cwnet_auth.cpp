// Secret log-in: secrets list, proofs; see cwnet_auth.h.
#include "net/cwnet_auth.h"

#include <cstring>
#include <sodium.h>

// Each proof is bound to this protocol and its purpose, so a MAC computed
// with the same secret for anything else never passes for one.
static const char kContext[] = "Dalvenor CwNet log-in proof 1";
// The key of the MAC is derived from the secret under this label.
static const char kKeyLabel[] = "Dalvenor CwNet log-in secret";

int CwNetAuth_SecretOf(const char *list, const char *user, char *secret, int size)
{
    if (size > 0)
        secret[0] = '\0';
    if (!list || !user || !user[0] || size <= 0)
        return 0;
    const size_t user_len = strlen(user);
    const char *p = list;
    while (*p) {
        while (*p == ' ' || *p == ',')
            ++p;
        const char *name = p;
        while (*p && *p != ':' && *p != ',')
            ++p;
        size_t name_len = (size_t)(p - name);
        while (name_len > 0 && name[name_len - 1] == ' ')
            --name_len;
        if (*p != ':') // an entry without a secret
            continue;
        ++p;
        while (*p == ' ')
            ++p;
        const char *value = p;
        while (*p && *p != ',')
            ++p;
        size_t value_len = (size_t)(p - value);
        while (value_len > 0 && value[value_len - 1] == ' ')
            --value_len;
        if (name_len == user_len && memcmp(name, user, user_len) == 0) {
            if (value_len >= (size_t)size)
                value_len = (size_t)size - 1;
            memcpy(secret, value, value_len);
            secret[value_len] = '\0';
            return value_len > 0;
        }
    }
    return 0;
}

static void DeriveKey(const char *secret, uint8_t key[crypto_generichash_KEYBYTES])
{
    crypto_generichash(key, crypto_generichash_KEYBYTES, (const unsigned char *)secret, strlen(secret),
                       (const unsigned char *)kKeyLabel, sizeof kKeyLabel - 1);
}

void CwNetAuth_Proof(const char *secret, const uint8_t nonce[CWNET_AUTH_NONCE_SIZE], const char *user,
                     const char *callsign, uint8_t mac[CWNET_AUTH_MAC_SIZE])
{
    if (sodium_init() < 0) {
        memset(mac, 0, CWNET_AUTH_MAC_SIZE);
        return;
    }
    uint8_t key[crypto_generichash_KEYBYTES];
    DeriveKey(secret, key);
    crypto_generichash_state st;
    crypto_generichash_init(&st, key, sizeof key, CWNET_AUTH_MAC_SIZE);
    const uint8_t zero = 0;
    crypto_generichash_update(&st, (const unsigned char *)kContext, sizeof kContext); // with its terminator
    crypto_generichash_update(&st, nonce, CWNET_AUTH_NONCE_SIZE);
    // Zero-terminated fields: "ab" + "c" and "a" + "bc" differ.
    crypto_generichash_update(&st, (const unsigned char *)user, strlen(user));
    crypto_generichash_update(&st, &zero, 1);
    crypto_generichash_update(&st, (const unsigned char *)(callsign ? callsign : ""), callsign ? strlen(callsign) : 0);
    crypto_generichash_update(&st, &zero, 1);
    crypto_generichash_final(&st, mac, CWNET_AUTH_MAC_SIZE);
    sodium_memzero(key, sizeof key);
    sodium_memzero(&st, sizeof st);
}

int CwNetAuth_Check(const char *secret, const uint8_t nonce[CWNET_AUTH_NONCE_SIZE], const char *user,
                    const char *callsign, const uint8_t mac[CWNET_AUTH_MAC_SIZE])
{
    uint8_t want[CWNET_AUTH_MAC_SIZE];
    CwNetAuth_Proof(secret, nonce, user, callsign, want);
    const int ok = sodium_memcmp(want, mac, CWNET_AUTH_MAC_SIZE) == 0;
    sodium_memzero(want, sizeof want);
    return ok;
}

int CwNetAuth_NewNonce(uint8_t nonce[CWNET_AUTH_NONCE_SIZE])
{
    if (sodium_init() < 0)
        return 0;
    randombytes_buf(nonce, CWNET_AUTH_NONCE_SIZE);
    return 1;
}

void CwNetAuth_Wipe(void *buffer, int size)
{
    if (buffer && size > 0)
        sodium_memzero(buffer, (size_t)size);
}
