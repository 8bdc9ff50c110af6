// The machine's serial ports, as listed by sysfs.
//
// A port is a /sys/class/tty/<name> entry with a "device" link; it is named by
// its device path "/dev/<name>". Its description is the "product" text of the
// USB device it belongs to (for example "FT232R USB UART"), empty otherwise.
// Legacy 8250 ports that the kernel found no hardware for (port type 0) are
// left out. USB ports come first, then the rest by name and number. Nothing
// here ever opens a device: only sysfs files are read (on many machines
// /dev/ttyS0 is the system console).
// The list keeps static buffers: user-interface thread only.
#pragma once
#include <cstddef>

#define SERIAL_LIST_MAX_ENTRIES 20 // the port list offers at most this many ports
#define SERIAL_LIST_ENTRY_SIZE 84  // one name or description: 83 characters + terminator
// A list entry "name (description)": two entry texts, " (", ")" and a terminator.
#define SERIAL_LIST_LINE_SIZE (2 * SERIAL_LIST_ENTRY_SIZE + 2)
#define SERIAL_LIST_ROOT_SIZE 256  // the sysfs root path, terminator included

// Fills names[i * entry_size] and, when descriptions is not null,
// descriptions[i * entry_size] (both arrays of max_entries x entry_size bytes,
// each text cut to entry_size - 1 characters; a name that does not fit is
// skipped). Returns the number of ports stored, 0 for bad arguments, or -1
// when the sysfs tty folder cannot be read.
int EnumerateComPorts(int max_entries, int entry_size, char *names, char *descriptions);

// Entry *index of the port list into buffer (cut to size - 1 characters):
// "/dev/ttyUSB0 (FT232R USB UART)", or only the device path when there is no
// description. *index 0 enumerates the ports anew (SERIAL_LIST_MAX_ENTRIES at
// most). Returns 1 and increments *index while entries remain; else 0 with an
// empty buffer.
int ComPortListEntry(int *index, char *buffer, size_t size);

// The folder that stands for /sys (null or "" restores "/sys"); tests point it
// at a fake tree. Returns 0 (and keeps the old root) when path is too long.
int SerialList_SetSysfsRoot(const char *path);
