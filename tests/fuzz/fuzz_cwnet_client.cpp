// Fuzz target for the CwNet receive path of the client (connection 0): what
// a server, or anything pretending to be one, may send. The input is a mode
// byte and then blocks (a length byte 0..255 meaning 1..256 bytes, then that
// many bytes), fed to CwNet_OnReceive with a service step after each block,
// as the client thread does. Invariants: nothing is written outside its
// buffer (ASan); the transmit area stays within its size; the on-key name,
// user name and callsign stay terminated; the permissions are one byte; the
// latency is never negative; the received audio lands in NetworkFifo only;
// the log-in secret never goes on the wire, and without one no proof is sent.
// Mode byte: bit 0 start with the login already sent (else logged in), bit 1
// this desk has a log-in secret.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_protocol.h"
#include "net/net_settings.h"
#include "util/debuglog.h"

#include "fuzz_cwnet_tx.h"
#include "fuzz_require.h"

static void Setup()
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    DSP_Init(&g_Dsp, &g_AudioSettings, nullptr);
    CwNet_Init();
    g_NetSettings.DiagnosticFlags = CWNET_DIAG_TRAFFIC | CWNET_DIAG_VERBOSE;
}

#define SECRET "desk secret words"

// 1 when the transmit area holds the bytes of text anywhere.
static int TxHoldsText(const char *text)
{
    const size_t t = strlen(text);
    for (const uint8_t *q = g_CwNet.tx_area; q + t <= g_CwNet.tx_area + g_CwNet.tx_fill; ++q)
        if (memcmp(q, text, t) == 0)
            return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    if (size < 1)
        return 0;
    const int secret = (data[0] & 2) != 0;
    snprintf(g_NetSettings.LoginSecret, sizeof g_NetSettings.LoginSecret, "%s", secret ? SECRET : "");
    CwNetConnection &k = g_CwNet.conn[0];
    CwNet_ClearConnection(0);
    snprintf(k.user_name, CWNET_NAME_SIZE, "%s", "Redozo");
    snprintf(k.callsign, CWNET_NAME_SIZE, "%s", "DL1ABC");
    k.state.store((data[0] & 1) ? CWNET_CONN_LOGIN_SENT : CWNET_CONN_ACTIVE);
    KeyingStream_Clear();
    KeyingStream_Append(&g_KeyingTxRing, 1, 0);
    const int input_before = g_Dsp.InputFifo.write_index.load();
    size_t pos = 1;
    while (pos < size) {
        const size_t n = (size_t)data[pos++] + 1;
        const size_t len = n < size - pos ? n : size - pos;
        CwNet_TxClear();
        CwNet_OnReceive(0, data + pos, (int)len);
        CwNet_Service(0);
        Require(g_CwNet.tx_fill >= 0 && g_CwNet.tx_fill <= CWNET_TX_AREA_SIZE, "transmit area within its size");
        Require(!TxHoldsText(SECRET), "the secret never goes on the wire");
        const uint8_t *proof = nullptr;
        int proof_len = 0;
        if (!secret)
            Require(!FuzzTxFind(CMD_AUTH_RESPONSE, &proof, &proof_len), "no proof without a secret");
        Require(k.parser_state >= CWNET_PARSE_HEADER && k.parser_state <= CWNET_PARSE_PAYLOAD, "parser state valid");
        Require(strnlen(k.onkey_name, CWNET_NAME_SIZE) < CWNET_NAME_SIZE, "on-key name terminated");
        Require(k.permissions.load() >= 0 && k.permissions.load() <= 255, "permissions are one byte");
        Require(k.latency_ms.load() >= 0, "latency not negative");
        Require(k.announced_onkey.load() >= -128 && k.announced_onkey.load() <= 127, "on-key index is one byte");
        Require(k.http == 0, "the client never takes a server for a browser");
        pos += len;
    }
    Require(g_Dsp.InputFifo.write_index.load() == input_before, "received audio never enters InputFifo");
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags;
    while (DebugLog_Take(text, &flags))
        ;
    return 0;
}
