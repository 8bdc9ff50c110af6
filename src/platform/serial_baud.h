// Baud rates that termios has no B constant for (76800 is one the radio
// port offers): Linux takes any rate through termios2 and BOTHER. Kept in a
// file of its own because <asm/termbits.h> and <termios.h> cannot be
// included together.
#pragma once

// Sets input and output speed of the open tty fd to baud (> 0), leaving every
// other setting as it is. Returns 0, or an errno value.
int SerialBaud_SetCustom(int fd, int baud);

// The output speed the driver reports for fd, in baud; -1 when it cannot
// tell.
int SerialBaud_Get(int fd);
