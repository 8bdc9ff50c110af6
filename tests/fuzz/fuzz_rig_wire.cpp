// Fuzz target for the wire forms of the radio's state and of a tune request
// (the payloads of CMD_RIG_STATE and CMD_RIG_SET, which come from the other
// end of the network). Invariants: a payload is read only within its length
// (a state of 16 bytes has no S-meter byte, one longer than 17 is read up to 17);
// what is accepted is in range (frequency 0 .. 9 999 999 999 Hz, a mode this
// program can set or none, a request with a sequence number and something to
// set); encoding what was accepted and decoding it again gives the same.
#include <cstdint>
#include <cstring>
#include <vector>

#include "rig/remote_rig.h"

#include "fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's length, so that ASan sees any read beyond it.
    std::vector<uint8_t> in(data, data + size);
    const int n = (int)size;
    RigState st;
    if (RigWire_DecodeState(in.data(), n, &st)) {
        Require(n >= RIG_STATE_MIN_SIZE, "a state is at least its size without the S-meter");
        Require(st.smeter >= -1 && st.smeter < RIG_SMETER_UNKNOWN, "S-meter a reading or none");
        Require(n > RIG_STATE_MIN_SIZE || st.smeter == -1, "a state without the S-meter byte has no reading");
        Require(st.hz >= 0 && st.hz <= RIG_WIRE_FREQ_MAX, "state frequency in range");
        Require(st.mode == 0 || RigWire_ValidMode(st.mode), "state mode valid or none");
        Require(st.filter_hz >= 0, "passband not negative");
        uint8_t out[RIG_STATE_SIZE];
        RigWire_EncodeState(&st, out);
        Require(memcmp(out, in.data(), 9) == 0 && memcmp(out + 10, in.data() + 10, RIG_STATE_MIN_SIZE - 10) == 0,
                "a state encodes back to its bytes (flags masked)");
        Require(out[16] == (n > RIG_STATE_MIN_SIZE ? in[16] : RIG_SMETER_UNKNOWN), "the S-meter byte encodes back");
        RigState again;
        Require(RigWire_DecodeState(out, RIG_STATE_SIZE, &again) && again.hz == st.hz && again.mode == st.mode &&
                    again.flags == st.flags && again.ack_seq == st.ack_seq && again.result == st.result &&
                    again.smeter == st.smeter,
                "a state decodes again to the same");
    }
    RigSet set;
    if (RigWire_DecodeSet(in.data(), n, &set)) {
        Require(n == RIG_SET_SIZE, "a request has exactly its size");
        Require(set.seq >= 1 && set.seq <= 255, "a request has a sequence number");
        Require(set.hz >= 0 && set.hz <= RIG_WIRE_FREQ_MAX, "request frequency in range");
        Require(set.mode == 0 || RigWire_ValidMode(set.mode), "request mode valid or none");
        Require(set.hz > 0 || set.mode != 0, "a request sets something");
        uint8_t out[RIG_SET_SIZE];
        RigWire_EncodeSet(&set, out);
        Require(memcmp(out, in.data(), RIG_SET_SIZE) == 0, "a request encodes back to its bytes");
    }
    return 0;
}
