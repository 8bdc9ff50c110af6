// Protection of stored secrets (the HTTP administrator password).
//
// A secret is sealed with libsodium's secretbox (XSalsa20-Poly1305) under a
// random 32-byte key kept in a key file of mode 0600 beside the settings file,
// and stored as text: "PROT1:" + Base64(nonce | ciphertext). The key file is
// created at the first Secret_Protect. A value without the prefix is clear text
// from an older or hand-edited file and is taken as it is. User-interface thread.
#pragma once
#include <cstddef>

#define SECRET_PREFIX "PROT1:"
#define SECRET_KEY_FILE "Dalvenor.key"
#define SECRET_TEXT_MAX 160 // protected text of a 19-character password: 6 + Base64(24 + 16 + 19)

// Sets the folder of the key file (the settings folder).
void Secret_SetFolder(const char *folder);
// Seals clear (at most 255 bytes) into out. Returns 1, or 0 with out empty when
// the key file cannot be read or created.
int Secret_Protect(const char *clear, char *out, size_t out_size);
// Opens stored into clear. Returns 1 for a protected value that opened, 2 for a
// clear-text value copied unchanged, 0 when a protected value cannot be opened
// (wrong or missing key, damaged text): clear is then empty.
int Secret_Unprotect(const char *stored, char *clear, size_t clear_size);
