// Instance slots: at most three copies of the program run at once on one
// machine. A slot i (0..2) is held by an exclusive flock on "Dalvenor<i>.lock"
// in the settings folder; the kernel releases it when the process ends in any
// way, so a crashed copy frees its slot. User-interface thread only.
#pragma once

#define INSTANCE_MAX 3 // slots 0..2

// Claims the lowest free slot. Returns its index (0..2), INSTANCE_MAX when all
// are taken (nothing is left open then), or -1 when the folder is unusable.
int InstanceLock_Claim(const char *folder);
// No-create mode (a printing command): a slot whose lock file does not exist
// counts as free and no lock file is created.
void InstanceLock_SetNoCreate(int on);
// Releases the slot held by this process (if any).
void InstanceLock_Release();
