// Fuzz target for the rigctld command parser. The input is cut into lines at
// "\n"; each line is executed against a RigControl that knows a frequency and
// a mode. Invariants:
//   - a reply is terminated inside its buffer and ends with a line break (or is empty);
//   - after an accepted set-frequency the frequency is within 1 Hz .. 9 999 999 999 Hz;
//   - everything handed to the radio is whole frames FE FE 94 E0 .. FD;
//   - no command changes the keying or PTT lines.
#include <cstdint>
#include <cstring>

#include "keyer/keyer_thread.h"
#include "rig/rig_control.h"
#include "rig/rigctld.h"

#include "fuzz_require.h"

static RigControl *s_rc = new RigControl;
static ByteFifo *s_rx = new ByteFifo, *s_tx = new ByteFifo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RigControl *rc = s_rc;
    ByteFifo_Init(s_rx);
    ByteFifo_Init(s_tx);
    RigCtrl_Init(rc, RIGCTRL_PROTOCOL_CIV, s_rx, s_tx);
    rc->VFOfreq = 7074000;
    rc->OpMode = 1;
    const uint32_t lines_before = PortSignals.load();
    char line[RIGCTLD_LINE_MAX];
    size_t i = 0;
    while (i < size) {
        size_t n = 0;
        while (i < size && data[i] != '\n') {
            if (n < sizeof line - 1)
                line[n++] = (char)data[i];
            ++i;
        }
        ++i;
        line[n] = '\0';
        char reply[RIGCTLD_REPLY_MAX + 8];
        memset(reply, 0x5A, sizeof reply);
        int close = 0;
        const int len = Rigctld_Execute(rc, line, reply, RIGCTLD_REPLY_MAX, &close);
        Require(len >= 0 && len < RIGCTLD_REPLY_MAX && reply[len] == '\0', "reply terminated in its buffer");
        Require(reply[RIGCTLD_REPLY_MAX] == 0x5A, "nothing written past the reply buffer");
        Require(len == 0 || reply[len - 1] == '\n', "reply ends with a line break");
        if (strcmp(reply, "RPRT 0\n") == 0 && (line[0] == 'F' || strncmp(line, "\\set_freq", 9) == 0))
            Require(rc->VFOfreq >= 1 && rc->VFOfreq <= 9999999999.0, "accepted frequency in range");
        uint8_t out[BYTE_FIFO_CAPACITY];
        const int m = ByteFifo_Get(s_tx, out, (int)sizeof out);
        for (int k = 0; k < m;) {
            Require(m - k >= 6 && out[k] == 0xFE && out[k + 1] == 0xFE && out[k + 2] == 0x94 && out[k + 3] == 0xE0,
                    "frame to the radio");
            int j = k + 4;
            while (j < m && out[j] != 0xFD)
                ++j;
            Require(j < m, "frame ends with FD");
            k = j + 1;
        }
    }
    Require(PortSignals.load() == lines_before, "no keying or PTT change");
    return 0;
}
