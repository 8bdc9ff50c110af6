// Fuzz target for the CwNet receive path of a server slot. The input is a
// mode byte and then blocks (a length byte 0..255 meaning 1..256 bytes, then
// that many bytes), fed to CwNet_OnReceive of slot 1..3 with a service step
// after each block, exactly as the server thread does. Invariants:
//   - nothing is written outside its buffer (ASan), the transmit area never
//     holds more than its size, the parser state stays one of its five;
//   - keying bytes reach the playback ring only from a slot that is logged
//     in with the transmit right (judged from the connection's state: it
//     could key before the block, or the block held a log-in that granted
//     the right), and only while it is on the key (never while the local
//     operator has just taken it);
//   - the user with a secret ("Sec") is logged in only after a right proof:
//     the fuzzer cannot make one, so only the harness's own answer to a
//     challenge (mode bit 4) lets it in;
//   - a refused or unexpected peer has its close request set and nothing it
//     sends afterwards is acted on.
// Mode byte: bits 0..1 the slot (0 and 3 give slot 3), bit 2 start logged in
// as a user with the transmit right, bit 3 the local operator holds the key,
// bit 4 every challenge the server sends is answered with the right proof.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "audio/audio_settings.h"
#include "audio/dsp.h"
#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/cwnet_auth.h"
#include "net/cwnet_protocol.h"
#include "net/net_settings.h"
#include "util/debuglog.h"

#include "fuzz_cwnet_tx.h"
#include "fuzz_require.h"

#define SECRET "fuzz secret"

static void Setup()
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    DSP_Init(&g_Dsp, &g_AudioSettings, nullptr);
    CwNet_Init();
    snprintf(g_NetSettings.AcceptUsers, sizeof g_NetSettings.AcceptUsers, "%s", "Max:0,Redozo:7,Tx:2,Sec:7");
    snprintf(g_NetSettings.UserSecrets, sizeof g_NetSettings.UserSecrets, "%s", "Sec:" SECRET);
    g_NetSettings.DiagnosticFlags = CWNET_DIAG_CONNECT_LOG | CWNET_DIAG_TRAFFIC | CWNET_DIAG_VERBOSE;
    g_NetSettings.HttpOptions = 3;
}

static void DrainLog()
{
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags;
    while (DebugLog_Take(text, &flags))
        ;
}

static int MayKey(int index)
{
    const CwNetConnection &k = g_CwNet.conn[index];
    return k.state.load() == CWNET_CONN_ACTIVE && (k.permissions.load() & PERM_TRANSMIT);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    if (size < 1)
        return 0;
    const int mode = data[0];
    const int index = (mode & 3) == 0 ? 3 : (mode & 3);
    CwNet_ClearConnection(index);
    KeyingStream_Clear();
    g_CwNet.onkey_index.store(-1);
    if (mode & 8)
        CwNet_SetOnKey(0); // freshly taken: no client gets it during this input
    CwNet_TxClear();
    if (mode & 4) {
        static const uint8_t login[] = {0x41, 14, 'R', 'e', 'd', 'o', 'z', 'o', ',', 'D', 'L', '1', 'A', 'B', 'C', 0};
        CwNet_OnReceive(index, login, (int)sizeof login);
        Require(MayKey(index), "Redozo with a callsign may key");
    }
    int proven = 0;
    size_t pos = 1;
    while (pos < size) {
        const size_t n = (size_t)data[pos++] + 1;
        const size_t len = n < size - pos ? n : size - pos;
        CwNet_TxClear();
        const uint32_t before = g_KeyingRxRing.write.load();
        const int could_key = MayKey(index);
        const int closing = g_CwNet.conn[index].close_request;
        const int grants = g_CwNet.conn[index].transmit_logins;
        CwNet_OnReceive(index, data + pos, (int)len);
        DrainLog(); // a callsign may write anything into the log: it decides nothing here
        const int logged_in = g_CwNet.conn[index].transmit_logins != grants;
        const uint32_t after = g_KeyingRxRing.write.load();
        if (after != before) {
            Require(!closing, "nothing is keyed after the close request");
            Require(could_key || logged_in, "only a logged-in user with the transmit right keys");
            Require(g_CwNet.onkey_index.load() == index, "keying comes from the slot on the key");
        }
        const uint8_t *nonce = nullptr;
        int nonce_len = 0;
        if ((mode & 16) && FuzzTxFind(CMD_AUTH_CHALLENGE, &nonce, &nonce_len) && nonce_len == CWNET_AUTH_NONCE_SIZE) {
            const CwNetConnection &c = g_CwNet.conn[index];
            uint8_t answer[2 + CWNET_AUTH_MAC_SIZE] = {CWNET_HEADER_SHORT | CMD_AUTH_RESPONSE, CWNET_AUTH_MAC_SIZE};
            CwNetAuth_Proof(SECRET, nonce, c.user_name, c.callsign, answer + 2);
            CwNet_TxClear();
            CwNet_OnReceive(index, answer, (int)sizeof answer);
            proven = 1;
        }
        const CwNetConnection &c = g_CwNet.conn[index];
        if (c.state.load() == CWNET_CONN_ACTIVE && strcmp(c.user_name, "Sec") == 0)
            Require(proven, "the user with a secret logs in only with the proof");
        CwNet_Service(index);
        Require(g_CwNet.tx_fill >= 0 && g_CwNet.tx_fill <= CWNET_TX_AREA_SIZE, "transmit area within its size");
        const CwNetConnection &k = g_CwNet.conn[index];
        Require(k.parser_state >= CWNET_PARSE_HEADER && k.parser_state <= CWNET_PARSE_PAYLOAD, "parser state valid");
        Require(strnlen(k.user_name, CWNET_NAME_SIZE) < CWNET_NAME_SIZE, "user name terminated");
        Require(strnlen(k.callsign, CWNET_NAME_SIZE) < CWNET_NAME_SIZE, "callsign terminated");
        pos += len;
    }
    DrainLog();
    return 0;
}
