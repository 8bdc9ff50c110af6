// Fuzz target for the CI-V receive side: frame assembly, the decoder with
// every command row, reply matching and the polling timers, the spectrum
// fragment parser and the traffic log's line formatter. Input layout: byte 0
// chooses options (bit 0 traffic log, bit 1 reject waveforms, bit 2 pause
// when full, bit 3 pause after timeouts, bit 4 auto-detect the address,
// bit 5 no spectrum wanted), byte 1 the log line width; the rest is cut into
// chunks, each a length byte (low 6 bits + 1) and that many radio bytes,
// with one poll tick after each chunk. Invariants:
//   - the assembly buffer never exceeds its size, the log indices stay in the ring;
//   - "VFOfreq" is unset or at most twelve digits (nibbles above 9 count with their value);
//   - every spectrum a reader gets has 1..1024 bins and a finite spacing and start;
//   - every log line is exactly the width asked for and terminated;
//   - what the controller sends is whole frames FE FE .. FD.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "rig/rig_control.h"
#include "rig/rig_decode.h"
#include "rig/rig_log.h"
#include "rig/band_scope.h"

#include "fuzz_require.h"

static RigControl *s_rc = new RigControl;
static SpectrumRing *s_ring = new SpectrumRing;
static ByteFifo *s_rx = new ByteFifo, *s_tx = new ByteFifo;
static ScopeSpectrum *s_spec = new ScopeSpectrum;

static void CheckState(RigControl *rc)
{
    Require(rc->rx_length >= 0 && rc->rx_length <= RIGCTRL_RX_BUFFER, "assembly within its buffer");
    Require(rc->log_write >= 0 && rc->log_write < RIGCTRL_LOG_ENTRIES, "log write index in the ring");
    Require(rc->VFOfreq == PARAM_UNSET_DOUBLE || (rc->VFOfreq >= 0 && rc->VFOfreq < 2e12), "VFOfreq plausible");
    const int w = s_ring->write_index.load();
    Require(w >= 0 && w < SPECTRUM_SLOTS, "ring write index");
    const int latest = s_ring->latest_bin_count.load();
    Require(latest >= 0 && latest <= SPECTRUM_MAX_BINS, "latest bin count");
    Require(s_ring->fill_position >= 0 && s_ring->fill_position <= SPECTRUM_MAX_BINS, "fill position");
}

static void CheckTx()
{
    uint8_t out[BYTE_FIFO_CAPACITY];
    const int n = ByteFifo_Get(s_tx, out, (int)sizeof out);
    int i = 0;
    while (i < n) {
        Require(n - i >= 6 && out[i] == 0xFE && out[i + 1] == 0xFE, "sent frame starts with FE FE");
        int j = i + 2;
        while (j < n && out[j] != 0xFD)
            ++j;
        Require(j < n && j - i + 1 <= RIGCTRL_FRAME_MAX, "sent frame ends with FD");
        i = j + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    RigControl *rc = s_rc;
    ByteFifo_Init(s_rx);
    ByteFifo_Init(s_tx);
    SpectrumRing_Init(s_ring);
    RigCtrl_Init(rc, RIGCTRL_PROTOCOL_CIV, s_rx, s_tx);
    rc->spectrum = s_ring;
    const uint8_t opt = data[0];
    if (!(opt & 0x20))
        rc->options |= RIGCTRL_OPT_SPECTRUM;
    rc->traffic_options = (opt & 1 ? RIGCTRL_TM_LOG : 0) | (opt & 4 ? RIGCTRL_TM_PAUSE_FULL : 0) |
                          (opt & 8 ? RIGCTRL_TM_PAUSE_TIMEOUT : 0);
    rc->RejectMask = opt & 2 ? 1 << 15 : 0;
    if (opt & 0x10) {
        rc->civ_setting = RIGCTRL_CIV_AUTO;
        rc->radio_address = RIGCTRL_BROADCAST;
    }
    const int width = 1 + data[1] % RIGCTRL_LINE_MAX;
    RigCtrl_Restart(rc);
    size_t i = 2;
    while (i < size) {
        const size_t len = (size_t)(data[i] & 0x3F) + 1;
        ++i;
        const size_t take = len < size - i ? len : size - i;
        ByteFifo_Put(s_rx, data + i, (int)take);
        i += take;
        RigCtrl_Poll(rc);
        CheckState(rc);
        CheckTx();
    }
    int pos = SPECTRUM_READER_OLDEST;
    while (SpectrumRing_Next(s_ring, &pos, s_spec)) {
        Require(s_spec->bin_count >= 1 && s_spec->bin_count <= SPECTRUM_MAX_BINS, "spectrum bin count");
        Require(std::isfinite(s_spec->bin_spacing) && std::isfinite(s_spec->first_bin), "spectrum range finite");
    }
    double lo, hi;
    RigCtrl_FrequencyRange(rc, &lo, &hi, nullptr);
    char line[RIGCTRL_LINE_MAX + 1];
    int type;
    uint32_t rgb;
    int reader = -1;
    for (int k = 0; k < RIGCTRL_LOG_ENTRIES && RigCtrl_LogReadLine(rc, &reader, line, (int)sizeof line, width,
                                                                     &type, &rgb);
         ++k) {
        Require((int)strnlen(line, sizeof line) == width, "log line exactly the width");
        if (RigCtrl_LogWantsHeader(type)) {
            RigCtrl_LogHeaderLine(type, line, (int)sizeof line, width);
            Require((int)strnlen(line, sizeof line) == width, "header line exactly the width");
        }
    }
    return 0;
}
