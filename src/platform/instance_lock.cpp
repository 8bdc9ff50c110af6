// Instance slots with flock; see instance_lock.h.
#include "platform/instance_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

static int s_fd = -1;
static int s_noCreate = 0;

void InstanceLock_SetNoCreate(int on) { s_noCreate = on != 0; }

int InstanceLock_Claim(const char *folder)
{
    InstanceLock_Release();
    size_t n = strlen(folder);
    const char *sep = (n > 0 && folder[n - 1] != '/') ? "/" : "";
    int usable = 0;
    for (int i = 0; i < INSTANCE_MAX; ++i) {
        char path[600];
        snprintf(path, sizeof path, "%s%s%s%d.lock", folder, sep, "Dalvenor", i);
        int fd = open(path, s_noCreate ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && s_noCreate && errno == ENOENT)
            return i; // no copy ever held this slot: it is free (and nothing is created)
        if (fd < 0)
            continue;
        usable = 1;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            s_fd = fd;
            return i;
        }
        close(fd);
    }
    return usable ? INSTANCE_MAX : -1;
}

void InstanceLock_Release()
{
    if (s_fd >= 0) {
        close(s_fd);
        s_fd = -1;
    }
}
