// Secret log-in of the CwNet protocol: a user with a secret logs in only by
// proving it. The server answers such a user's CMD_LOGIN with
// CMD_AUTH_CHALLENGE (a fresh random nonce per attempt); the client answers
// with CMD_AUTH_RESPONSE, a keyed BLAKE2b MAC over the nonce, the user name
// and the callsign, keyed from the secret. The secret never crosses the wire
// and a recorded log-in proves nothing against another nonce. A user without
// a secret logs in as before, so older peers keep working.
//
// Pure functions over their arguments (no shared state): any thread. The
// server's secrets come from the UserSecrets setting ("name:secret" entries,
// comma separated; the secret runs to the next comma, blanks around it cut).
#pragma once
#include <cstdint>

#define CWNET_AUTH_NONCE_SIZE 32 // bytes of a challenge
#define CWNET_AUTH_MAC_SIZE 32   // bytes of a proof
#define CWNET_AUTH_SECRET_MAX 80 // a secret's buffer: at most 79 characters are used

// The secret of user in list into secret (size bytes): 1 when the user has
// one (not empty), else 0 with secret empty. Names match whole and
// case-sensitively, as in the accepted-users list.
int CwNetAuth_SecretOf(const char *list, const char *user, char *secret, int size);
// The proof of a log-in as user (with callsign, may be empty) for nonce.
void CwNetAuth_Proof(const char *secret, const uint8_t nonce[CWNET_AUTH_NONCE_SIZE], const char *user,
                     const char *callsign, uint8_t mac[CWNET_AUTH_MAC_SIZE]);
// 1 when mac is the proof of that log-in (compared in constant time).
int CwNetAuth_Check(const char *secret, const uint8_t nonce[CWNET_AUTH_NONCE_SIZE], const char *user,
                    const char *callsign, const uint8_t mac[CWNET_AUTH_MAC_SIZE]);
// A fresh random nonce: 1, or 0 when there is no random source (the log-in
// is then refused).
int CwNetAuth_NewNonce(uint8_t nonce[CWNET_AUTH_NONCE_SIZE]);
// Forgets a secret held in a buffer.
void CwNetAuth_Wipe(void *buffer, int size);
