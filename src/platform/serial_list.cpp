// Serial-port list from sysfs. See serial_list.h for the contract.
#include "platform/serial_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/text.h"

#define SYSFS_DEFAULT_ROOT "/sys"
#define SERIAL_LIST_MAX_CANDIDATES 256 // tty devices looked at per enumeration (8250 ports + USB, with room)
#define USB_WALK_DEPTH_MAX 6           // tty -> port -> interface -> USB device is 3 steps; stop well before the bus
#define SYSFS_VALUE_SIZE 128           // one sysfs attribute line ("product" is at most 126 bytes of USB text)

static char g_sysfs_root[SERIAL_LIST_ROOT_SIZE] = SYSFS_DEFAULT_ROOT;

struct PortCandidate {
    char name[SERIAL_LIST_ENTRY_SIZE];        // "/dev/ttyUSB0"
    char description[SERIAL_LIST_ENTRY_SIZE]; // USB product text or empty
    int usb;                                  // 1 = sorts into the first group
    int prefix_length;                        // name length without trailing digits
    long number;                              // trailing digits, -1 when none
};

static PortCandidate g_candidates[SERIAL_LIST_MAX_CANDIDATES];
static int g_order[SERIAL_LIST_MAX_CANDIDATES];

static char g_list_names[SERIAL_LIST_MAX_ENTRIES][SERIAL_LIST_ENTRY_SIZE];
static char g_list_descriptions[SERIAL_LIST_MAX_ENTRIES][SERIAL_LIST_ENTRY_SIZE];
static int g_list_count;

int SerialList_SetSysfsRoot(const char *path)
{
    if (!path || !path[0])
        path = SYSFS_DEFAULT_ROOT;
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        --len;
    if (len >= sizeof g_sysfs_root)
        return 0;
    memcpy(g_sysfs_root, path, len);
    g_sysfs_root[len] = '\0';
    return 1;
}

// Reads the first line of a sysfs attribute file (without its line break).
// Only ever called on paths below the sysfs root, never on a device node.
static int ReadAttribute(const char *path, char *out, size_t size)
{
    out[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    out[n] = '\0';
    out[strcspn(out, "\r\n")] = '\0';
    return 1;
}

// out = dir + "/" + leaf; 0 when that does not fit (the path is then unusable).
static int JoinPath(char *out, size_t size, const char *dir, const char *leaf)
{
    int n = snprintf(out, size, "%s/%s", dir, leaf);
    return n >= 0 && (size_t)n < size;
}

static int PathExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

static int StartsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A legacy 8250 port slot without hardware: serial_core reports type 0
// (PORT_UNKNOWN) in the tty's "type" attribute.
static int IsPortWithoutHardware(const char *tty_dir)
{
    char path[PATH_MAX], value[SYSFS_VALUE_SIZE];
    if (!JoinPath(path, sizeof path, tty_dir, "type") || !ReadAttribute(path, value, sizeof value))
        return 0; // no type attribute: not a serial_core port, keep it
    return strcmp(value, "0") == 0 || strcmp(value, "unknown") == 0;
}

// Walks up from the tty's device folder to the USB device that holds it (the
// first folder with an "idVendor" attribute) and reads its "product" text.
// Stops at the sysfs root and before reaching a hub, so a device without a
// product text gets no description rather than its hub's.
static int FindUsbProduct(const char *tty_dir, char *description, size_t size)
{
    char path[PATH_MAX], real_root[PATH_MAX], dir[PATH_MAX], value[SYSFS_VALUE_SIZE];
    description[0] = '\0';
    if (!JoinPath(path, sizeof path, tty_dir, "device") || !realpath(path, dir) ||
        !realpath(g_sysfs_root, real_root))
        return 0;
    size_t root_len = strlen(real_root);
    for (int depth = 0; depth < USB_WALK_DEPTH_MAX; ++depth) {
        if (strncmp(dir, real_root, root_len) != 0 || dir[root_len] != '/')
            return 0;
        if (JoinPath(path, sizeof path, dir, "idVendor") && PathExists(path)) {
            if (JoinPath(path, sizeof path, dir, "product") &&
                ReadAttribute(path, value, sizeof value))
                Text_CopyMax(description, (int)size, value, -1);
            return 1;
        }
        char *slash = strrchr(dir, '/');
        if (!slash || slash == dir)
            return 0;
        *slash = '\0';
    }
    return 0;
}

static void SetSortKey(PortCandidate *c)
{
    int len = (int)strlen(c->name);
    int p = len;
    while (p > 0 && Text_IsDigit(c->name[p - 1]))
        --p;
    c->prefix_length = p;
    c->number = -1;
    if (p < len) {
        // At most a few digits in a tty name; cap so the value cannot overflow.
        long n = 0;
        for (int i = p; i < len && n < 100000000L; ++i)
            n = n * 10 + (c->name[i] - '0');
        c->number = n;
    }
}

// USB ports first; then by the name without its number, then by number, so
// ttyS2 comes before ttyS10.
static bool CandidateBefore(int ia, int ib)
{
    const PortCandidate &a = g_candidates[ia];
    const PortCandidate &b = g_candidates[ib];
    if (a.usb != b.usb)
        return a.usb > b.usb;
    int common = std::min(a.prefix_length, b.prefix_length);
    int cmp = strncmp(a.name, b.name, (size_t)common);
    if (cmp != 0)
        return cmp < 0;
    if (a.prefix_length != b.prefix_length)
        return a.prefix_length < b.prefix_length;
    if (a.number != b.number)
        return a.number < b.number;
    return strcmp(a.name, b.name) < 0;
}

int EnumerateComPorts(int max_entries, int entry_size, char *names, char *descriptions)
{
    if (max_entries <= 0 || entry_size < 2 || !names)
        return 0;
    char class_dir[PATH_MAX];
    if (!JoinPath(class_dir, sizeof class_dir, g_sysfs_root, "class/tty"))
        return -1;
    DIR *dir = opendir(class_dir);
    if (!dir)
        return -1;

    int count = 0;
    struct dirent *entry;
    while (count < SERIAL_LIST_MAX_CANDIDATES && (entry = readdir(dir)) != nullptr) {
        const char *tty = entry->d_name;
        if (tty[0] == '.')
            continue;
        PortCandidate *c = &g_candidates[count];
        int len = snprintf(c->name, sizeof c->name, "/dev/%s", tty);
        if (len < 0 || len >= (int)sizeof c->name || len >= entry_size)
            continue; // a name that does not fit is not offered cut
        char tty_dir[PATH_MAX], device[PATH_MAX];
        if (!JoinPath(tty_dir, sizeof tty_dir, class_dir, tty) ||
            !JoinPath(device, sizeof device, tty_dir, "device"))
            continue;
        if (!PathExists(device) || IsPortWithoutHardware(tty_dir))
            continue;
        int on_usb = FindUsbProduct(tty_dir, c->description, sizeof c->description);
        c->usb = on_usb || StartsWith(tty, "ttyUSB") || StartsWith(tty, "ttyACM");
        SetSortKey(c);
        g_order[count] = count;
        ++count;
    }
    closedir(dir);

    std::sort(g_order, g_order + count, CandidateBefore);
    int stored = std::min(count, max_entries);
    for (int i = 0; i < stored; ++i) {
        const PortCandidate &c = g_candidates[g_order[i]];
        Text_CopyMax(names + (size_t)i * entry_size, entry_size, c.name, -1);
        if (descriptions)
            Text_CopyMax(descriptions + (size_t)i * entry_size, entry_size, c.description, -1);
    }
    return stored;
}

int ComPortListEntry(int *index, char *buffer, size_t size)
{
    if (buffer && size > 0)
        buffer[0] = '\0';
    if (!index)
        return 0;
    if (*index == 0) {
        int n = EnumerateComPorts(SERIAL_LIST_MAX_ENTRIES, SERIAL_LIST_ENTRY_SIZE, g_list_names[0],
                                  g_list_descriptions[0]);
        g_list_count = n < 0 ? 0 : n;
    }
    if (*index < 0 || *index >= g_list_count)
        return 0;
    if (buffer && size > 0) {
        TextWindow w = Text_Window(buffer, size);
        Text_Append(&w, g_list_names[*index]);
        if (g_list_descriptions[*index][0]) {
            Text_Append(&w, " (");
            Text_Append(&w, g_list_descriptions[*index]);
            Text_Append(&w, ")");
        }
    }
    ++*index;
    return 1;
}
