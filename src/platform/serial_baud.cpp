/*
 * Reads the tty's current settings with TCGETS2, then either replaces just the speeds and writes
 * them back, or reports the output speed.
 */
#include "platform/serial_baud.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

int SerialBaud_SetCustom(int fd, int baud)
{
    struct termios2 tio;
    if (baud <= 0)
        return EINVAL;
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return errno;
    // Input speed has its own bits, IBSHIFT higher, so both fields are cleared.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = (speed_t)baud;
    tio.c_ospeed = (speed_t)baud;
    if (ioctl(fd, TCSETS2, &tio) != 0)
        return errno;
    return 0;
}

int SerialBaud_Get(int fd)
{
    struct termios2 tio;
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return -1;
    return (int)tio.c_ospeed;
}
