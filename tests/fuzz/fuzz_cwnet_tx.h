// Shared by the CwNet fuzz targets: a look at the messages the module under
// test put into the transmit area.
#pragma once
#include <cstdint>

#include "net/cwnet.h"
#include "net/cwnet_protocol.h"

// The first message of command cmd in the transmit area: 1 with its payload
// and length, else 0. A message cut at the end of the area is not counted.
static inline int FuzzTxFind(int cmd, const uint8_t **payload, int *length)
{
    const uint8_t *p = g_CwNet.tx_area, *end = p + g_CwNet.tx_fill;
    while (p < end) {
        int head = 1, n = 0;
        if ((p[0] & CWNET_HEADER_MASK) == CWNET_HEADER_SHORT && p + 1 < end) {
            n = p[1];
            head = 2;
        } else if ((p[0] & CWNET_HEADER_MASK) == CWNET_HEADER_LONG && p + 2 < end) {
            n = p[1] | (p[2] << 8);
            head = 3;
        }
        if (p + head + n > end)
            return 0;
        if ((p[0] & CWNET_COMMAND_MASK) == cmd) {
            *payload = p + head;
            *length = n;
            return 1;
        }
        p += head + n;
    }
    return 0;
}
