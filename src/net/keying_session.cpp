// The remote keying session; see keying_session.h.
#include "net/keying_session.h"

#include <atomic>

#include "keyer/keyer_config.h"
#include "keyer/keyer_thread.h"
#include "keyer/keying_stream.h"
#include "net/cwnet.h"
#include "net/net_settings.h"
#include "util/utl.h"

static std::atomic<int> s_role{NET_OFF};
static std::atomic<uint32_t> s_epoch{1};
static uint32_t s_seenEpoch = 0;                         // keyer thread only
static std::atomic<uint32_t> s_slotSession[CWNET_CONNECTIONS]; // 0: no log-in
static std::atomic<uint32_t> s_nextSession{1};
// Server network thread only.
static int s_lastAwake_ms = 0;
static int s_awakeValid = 0;
static int s_stamp_ms = 0;   // arrival time for this pass when it is unknown
static int s_stampOld = 0;   // ... and whether it is

int KeyingSession_Role() { return s_role.load(std::memory_order_relaxed); }
uint32_t KeyingSession_Epoch() { return s_epoch.load(std::memory_order_relaxed); }

// Keyer thread, at every hook call: a new session empties the receive ring,
// ends the replay with the key up and starts the generator afresh.
static void CatchUp()
{
    const uint32_t e = s_epoch.load(std::memory_order_acquire);
    if (e == s_seenEpoch)
        return;
    s_seenEpoch = e;
    KeyingRxRing_Flush(&g_KeyingRxRing);
    KeyingPlayback_Restart(&g_KeyingPlayback);
    KeyingStream_ResetGenerator();
}

static int RemoteKey(int tick_us, int *edge_late_us)
{
    CatchUp();
    if (s_role.load(std::memory_order_relaxed) != NET_SERVER) {
        if (edge_late_us)
            *edge_late_us = 0;
        return KEYER_REMOTE_NOT_SERVER;
    }
    return KeyingStream_RemoteKey(tick_us, edge_late_us);
}

// The keyer tick generates the keying bytes; new bytes wake the client's
// network thread at once instead of waiting for its next pass.
static void ClientStream(int key_down, int edge_late_us)
{
    CatchUp();
    if (s_role.load(std::memory_order_relaxed) != NET_CLIENT)
        return;
    const uint32_t before = g_KeyingTxRing.write.load(std::memory_order_relaxed);
    KeyingStream_ClientTick(key_down, edge_late_us);
    if (g_KeyingTxRing.write.load(std::memory_order_relaxed) != before)
        CwNet_WakeClient();
}

static void LocalKeyDown() { CwNet_SetOnKey(0); }

static void NewEpoch() { s_epoch.fetch_add(1, std::memory_order_acq_rel); }

KeyerNetHooks KeyingSession_Hooks() { return KeyerNetHooks{LocalKeyDown, RemoteKey, ClientStream}; }

int KeyingSession_InstallHooks()
{
    if (KeyerThread_IsRunning())
        return 0; // the hooks installed before stay, and they are the same
    g_KeyingRxRing.live = KeyingSession_IsLive;
    KeyingStream_SetLatencySetting(&g_NetSettings.Latency_ms);
    KeyingStream_SetMaxLatencySetting(&g_NetSettings.LatencyMax_ms);
    KeyingStream_SetTxTimeoutSetting(&g_KeyerConfig.TxTimeout_s);
    const KeyerNetHooks h = KeyingSession_Hooks();
    return KeyerThread_SetNetHooks(&h);
}

void KeyingSession_KeyerStarting()
{
    KeyingSession_InstallHooks();
    NewEpoch();
}

static void ForgetSlots()
{
    for (auto &s : s_slotSession)
        s.store(0, std::memory_order_release);
}

void KeyingSession_Begin(int role)
{
    ForgetSlots();
    s_role.store(role == NET_CLIENT || role == NET_SERVER ? role : NET_OFF, std::memory_order_release);
    NewEpoch();
}

void KeyingSession_End()
{
    s_role.store(NET_OFF, std::memory_order_release);
    ForgetSlots();
    NewEpoch();
}

// ---- server network thread ----

uint32_t KeyingSession_LoggedIn(int index)
{
    if (index < 1 || index >= CWNET_CONNECTIONS)
        return 0;
    uint32_t n = s_nextSession.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) // after four thousand million log-ins
        n = s_nextSession.fetch_add(1, std::memory_order_relaxed);
    s_slotSession[index].store(n, std::memory_order_release);
    return n;
}

void KeyingSession_SlotEnded(int index)
{
    if (index >= 1 && index < CWNET_CONNECTIONS)
        s_slotSession[index].store(0, std::memory_order_release);
}

int KeyingSession_IsLive(uint32_t s)
{
    if (s == 0)
        return 0;
    for (int i = 1; i < CWNET_CONNECTIONS; ++i)
        if (s_slotSession[i].load(std::memory_order_acquire) == s)
            return 1;
    return 0;
}

void KeyingSession_PassAwake()
{
    const int now = ProgramClock_Millis();
    const int gap = now - s_lastAwake_ms;
    s_stampOld = s_awakeValid && (gap < 0 || gap > CWNET_PASS_MS + KEYING_SESSION_STALL_SLACK_MS);
    // What is read now came in at some time after the last pass read its
    // socket; when that is long ago, the earliest time is taken, so that a
    // held-up byte is judged as old as it may be, never as fresh.
    s_stamp_ms = s_lastAwake_ms;
    s_lastAwake_ms = now;
    s_awakeValid = 1;
}

int KeyingSession_ArrivalMs() { return s_stampOld ? s_stamp_ms : ProgramClock_Millis(); }

int KeyingSession_Receive(int index, uint8_t byte)
{
    if (index < 1 || index >= CWNET_CONNECTIONS)
        return 0;
    const uint32_t s = s_slotSession[index].load(std::memory_order_relaxed);
    if (s == 0)
        return 0;
    return KeyingStream_Receive(byte, KeyingSession_ArrivalMs(), s);
}

void KeyingSession_Heard(int index, int holds)
{
    (void)index;
    KeyingStream_Heard(holds, KeyingSession_ArrivalMs());
}

// ---- client network thread ----

void KeyingSession_ClientFresh()
{
    uint8_t stale[KEYING_RING_SIZE];
    while (KeyingTxRing_Take(&g_KeyingTxRing, stale, (int)sizeof stale) > 0) {
    }
    KeyingStream_ResetGenerator(); // the next byte carries no duration
}
