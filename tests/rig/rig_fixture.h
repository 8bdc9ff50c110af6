// A RigControl with its own FIFOs and spectrum ring, and helpers to play the
// radio: frames written as hex text, what the controller sent read back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rig/rig_control.h"
#include "rig/rig_decode.h"
#include "rig/rig_log.h"
#include "rig/band_scope.h"

inline std::vector<uint8_t> Hex(const std::string &text)
{
    std::vector<uint8_t> out;
    unsigned v = 0;
    int nib = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0)
            continue;
        v = v * 16 + (unsigned)d;
        if (++nib == 2) {
            out.push_back((uint8_t)v);
            v = 0;
            nib = 0;
        }
    }
    return out;
}

inline std::string ToHex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[4];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", x);
        s += b;
    }
    return s;
}

struct RigFixture : ::testing::Test {
    std::unique_ptr<RigControl> rcp{new RigControl};
    std::unique_ptr<SpectrumRing> ring{new SpectrumRing};
    ByteFifo rx, tx;
    RigControl *rc = rcp.get();

    void SetUp() override
    {
        ByteFifo_Init(&rx);
        ByteFifo_Init(&tx);
        SpectrumRing_Init(ring.get());
        RigCtrl_Init(rc, RIGCTRL_PROTOCOL_CIV, &rx, &tx);
        rc->options |= RIGCTRL_OPT_SPECTRUM;
        rc->spectrum = ring.get();
    }
    // Bytes arriving from the radio, assembled and decoded at once.
    void Radio(const std::string &hex)
    {
        std::vector<uint8_t> b = Hex(hex);
        RigCtrl_ReceiveBytes(rc, b.data(), (int)b.size());
    }
    // Bytes arriving through the RX FIFO (taken at the next poll).
    void RadioViaFifo(const std::string &hex)
    {
        std::vector<uint8_t> b = Hex(hex);
        ByteFifo_Put(&rx, b.data(), (int)b.size());
    }
    // Everything the controller wrote since the last call, as hex text.
    std::string Sent()
    {
        std::vector<uint8_t> out(BYTE_FIFO_CAPACITY);
        int n = ByteFifo_Get(&tx, out.data(), (int)out.size());
        out.resize((size_t)(n > 0 ? n : 0));
        return ToHex(out);
    }
    int Decode(const std::string &hex)
    {
        std::vector<uint8_t> b = Hex(hex);
        return RigCtrl_Decode(rc, b.data(), (int)b.size());
    }
    // The text of the newest log entry.
    std::string LastLogText() const
    {
        int i = rc->log_write - 1;
        if (i < 0)
            i = RIGCTRL_LOG_ENTRIES - 1;
        return rc->log[i].text;
    }
};
