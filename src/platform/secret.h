// Protection of stored secrets (the HTTP administrator password, the log-in
// secrets of the network).
//
// A secret is sealed with libsodium's secretbox (XSalsa20-Poly1305) under a
// random 32-byte key kept in a key file of mode 0600 beside the settings file,
// and stored as text: "PROT1:" + Base64(nonce | ciphertext). The key file is
// created at the first Secret_Protect, whole or not at all (a temporary file,
// fsync, then a link or rename into place), so a full disk never leaves an
// empty key behind; an empty or short key file found later is made anew. A
// value without the prefix is clear text from an older or hand-edited file
// and is taken as it is. User-interface thread.
#pragma once
#include <cstddef>

#define SECRET_PREFIX "PROT1:"
#define SECRET_KEY_FILE "Dalvenor.key"
#define SECRET_CLEAR_MAX 255 // longest secret that can be sealed
#define SECRET_TEXT_MAX 400  // protected text of a 255-character secret: 6 + Base64(24 + 16 + 255) + 1
#define SECRET_ERROR_SIZE 256

// Sets the folder of the key file (the settings folder).
void Secret_SetFolder(const char *folder);
// Read-only mode (a printing command): the key file is read when it is
// there, but never created or replaced, and nothing else is written.
void Secret_SetReadOnly(int on);
// Seals clear (at most 255 bytes) into out. Returns 1, or 0 with out empty
// when there is no usable key and none could be made (Secret_LastError says
// why: the system's reason, or read-only mode).
int Secret_Protect(const char *clear, char *out, size_t out_size);
// Opens stored into clear. Returns 1 for a protected value that opened, 2 for a
// clear-text value copied unchanged, 0 when a protected value cannot be opened
// (wrong or missing key, damaged text): clear is then empty.
int Secret_Unprotect(const char *stored, char *clear, size_t clear_size);
// What the last failed Secret_Protect (or key replacement) met, "" when none.
const char *Secret_LastError();
// 1 once after a Secret_Protect found an empty or short key file and made a
// new key (values sealed under the lost key cannot be opened any more); the
// call clears it, so it is told once.
int Secret_TakeKeyRemade();
// The key file as it is now: 1 a whole key, 0 none, -1 empty or short
// (a full disk, a cut copy), -2 unreadable.
int Secret_KeyFileState();
