// CI-V link and polling state machine; see rig_control.h.
#include "rig/rig_control.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "keyer/keyer_config.h"
#include "rig/rig_decode.h"
#include "rig/rig_log.h"
#include "rig/remote_rig.h"
#include "rig/rig_settings.h"
#include "rig/rigctld.h"
#include "text/text.h"
#include "util/debuglog.h"
#include "util/utl.h"

// Runs the radio link as a state machine driven by a periodic tick that never waits for a reply.
// RigCtrl_FrameTick sets up the global record when needed, applies the settings and calls
// RigCtrl_Poll, which cuts the received bytes into frames for the decoder and then takes at most
// one polling step. ResponseTimer is the gate: while it runs, no step is taken, and frequency or
// mode requests are parked in request_flags until RunningStep sends them. The tick ends by copying
// a few values into atomics, from which the accessors answer without touching the record.
RigControl g_RigControl;

#define RIGCTRL_FREQ_MAX 9999999999.0 // ten BCD digits
#define RIGCTRL_STDOUT_WIDTH 120      // traffic-log lines written by headless mode

static const char kTimeoutPause[] = "Traffic Log paused after RESPONSE TIMEOUT (as configured)";
static const char kSpectrumPause[] = "Traffic Log paused after SPECTRUM TIMEOUT (as configured)";
static const char kSpectrumTimeout[] = "Remote spectrum timeout, trying to kick it alive again";

// ---- set-up ----

void RigCtrl_Init(RigControl *rc, int protocol, ByteFifo *rx_fifo, ByteFifo *tx_fifo)
{
    memset(rc, 0, sizeof *rc);
    rc->protocol = protocol;
    rc->rx_fifo = rx_fifo;
    rc->tx_fifo = tx_fifo;
    rc->controller_address = RIGCTRL_CONTROLLER_ADDRESS;
    rc->radio_address = 0x94;
    rc->civ_setting = 0x94;
    rc->model_caps = RIGCTRL_MODEL_UNKNOWN_CAPS;
    rc->response_timeout = RIGCTRL_RESPONSE_TIMEOUT;
    rc->ExpectedResponse = -1;
    rc->SpectrumWatchdog = RIGCTRL_SPECTRUM_WATCHDOG;
    RigCtrl_MarkParamsUnset(rc);
    rc->radio_freq = PARAM_UNSET_DOUBLE;
    rc->radio_mode = PARAM_UNSET_INT;
    rc->init_state = 1;
}

// Starts only the polling sequence over: queued requests, settings and the last known values stay.
// The timer is cleared so that the next poll can send at once and does not sit out an old wait.
void RigCtrl_Restart(RigControl *rc)
{
    rc->PollState = RIG_POLL_START;
    rc->scope_step = 0;
    rc->ResponseTimer = 0;
    if (rc->spectrum)
        SpectrumRing_ClearCounters(rc->spectrum);
}

void RigCtrl_SetProblem(RigControl *rc, const char *format, ...)
{
    TextWindow tw = Text_Window(rc->problem);
    va_list ap;
    va_start(ap, format);
    Text_FormatV(&tw, format, ap);
    va_end(ap);
}

// Turns a frame into the number that SendPoll callers name as the expected reply. A frame with 27
// 14 after the two addresses gives 0x2714; one with 03 gives just 0x03, because the byte after it
// is data and not a sub-command.
int RigCtrl_ResponseId(const uint8_t *frame, int n)
{
    if (n <= 5)
        return -2;
    const int cmd = frame[4];
    // With six bytes, frame[5] is the closing FD and must not be taken for a sub-command. The bare
    // acknowledgement FB therefore gives 0xFB.
    if (n == 6)
        return cmd;
    switch (cmd) {
    case 0x07: case 0x0E: case 0x10: case 0x13: case 0x14: case 0x15: case 0x16: case 0x19: case 0x1A:
    case 0x1B: case 0x1C: case 0x1E: case 0x21: case 0x25: case 0x26: case 0x27:
        return cmd * 256 + frame[5];
    default:
        return cmd;
    }
}

// ---- sending ----

int RigCtrl_SendFrame(RigControl *rc, const uint8_t *frame, int length, int type, const char *description)
{
    // Returns 0 with nothing queued, logged or counted when there is no FIFO or rig control is
    // off.
    if (!rc->tx_fifo || rc->civ_setting == RIGCTRL_CIV_OFF)
        return 0;
    if (rc->protocol == RIGCTRL_PROTOCOL_CIV)
        type |= RIG_TYPE_CIV;
    // A full FIFO cuts the frame; the radio then answers nothing or NG, which
    // ends in a response timeout.
    ByteFifo_Put(rc->tx_fifo, frame, length);
    rc->frames_sent++;
    // The low byte of the type, folded to 0..31, selects the mask bit, so types 32 apart share
    // one. A set bit hides the frame from the log only; it has been queued already.
    if ((rc->traffic_options & RIGCTRL_TM_LOG) && !(rc->RejectMask & (1 << ((type & 0xFF) % 32))))
        RigCtrl_LogAdd(rc, 0, frame, length, type | RIG_TYPE_SENT, description);
    return 1;
}

// Returns the index of the command byte, 4, the same place where RigCtrl_ResponseId reads it.
static int FrameStart(const RigControl *rc, uint8_t *f)
{
    f[0] = 0xFE;
    f[1] = 0xFE;
    f[2] = (uint8_t)rc->radio_address;
    f[3] = (uint8_t)rc->controller_address;
    return 4;
}

int RigCtrl_SendCommand(RigControl *rc, int type, const char *description, int cmd, int sub, int d1, int d2)
{
    uint8_t f[RIGCTRL_FRAME_MAX];
    int n = FrameStart(rc, f);
    const int parts[4] = {cmd, sub, d1, d2};
    // A negative part is left out while 0 is sent: 0x19, 0x00, -1, -1 puts two bytes between the
    // addresses and FD, and 0x03, -1, -1, -1 puts one.
    for (int p : parts)
        if (p >= 0)
            f[n++] = (uint8_t)p;
    f[n++] = 0xFD;
    return RigCtrl_SendFrame(rc, f, n, type, description);
}

// A polling command: sent, then its reply is awaited for the response timeout.
static void SendPoll(RigControl *rc, int type, const char *description, int cmd, int sub, int d1, int d2,
                     int expected)
{
    RigCtrl_SendCommand(rc, type, description, cmd, sub, d1, d2);
    rc->ExpectedResponse = expected;
    rc->ResponseTimer = rc->response_timeout;
}

static int SendFrequencyFrame(RigControl *rc, double hz)
{
    char digits[16];
    snprintf(digits, sizeof digits, "%010.0lf", hz);
    uint8_t f[RIGCTRL_FRAME_MAX];
    int n = FrameStart(rc, f);
    f[n++] = 0x05;
    const int bytes = (rc->model_id == 0x28 || rc->model_id == 0x04 || rc->model_id == 0x1C) ? 4 : 5;
    for (int i = 0; i < bytes; ++i) { // least significant pair first
        const int hi = digits[8 - 2 * i] - '0', lo = digits[9 - 2 * i] - '0';
        f[n++] = (uint8_t)((hi << 4) | lo);
    }
    f[n++] = 0xFD;
    char text[32];
    snprintf(text, sizeof text, "%.1lf Hz", hz);
    return RigCtrl_SendFrame(rc, f, n, RIG_MC_VFO_FREQ | RIG_TYPE_SENT, text);
}

static int SendModeFrame(RigControl *rc, int m)
{
    uint8_t mode, filter;
    RigCtrl_ModeToBytes(m, &mode, &filter);
    return RigCtrl_SendCommand(rc, RIG_MC_OP_MODE, "set mode and filter", 0x06, mode, filter, -1);
}

// A desk's request is answered through remote_rig.h; this station's own need none.
static void AnswerOrigin(int origin, int result)
{
    if (origin > 0)
        RemoteRig_Answer(origin >> 8, origin & 0xFF, result);
}

int RigCtrl_TuneHeld()
{
    if (!g_RigLogSettings.HoldTuningWhileKeyed.load(std::memory_order_relaxed))
        return 0;
    return GetSignal(g_KeyerConfig.CwKeyingSignal.load(std::memory_order_relaxed)) ||
           GetSignal(g_KeyerConfig.PTTControlSignal.load(std::memory_order_relaxed));
}

void RigCtrl_SendPendingSet(RigControl *rc)
{
    if (!(rc->request_flags & (RIGCTRL_REQ_FREQ | RIGCTRL_REQ_MODE)) || rc->ResponseTimer > 0 || rc->set_wait > 0)
        return;
    if (RigCtrl_TuneHeld()) { // a radio retuned in the middle of a mark splatters
        if (!rc->set_held)
            rc->sets_held++;
        rc->set_held = 1;
        return;
    }
    rc->set_held = 0;
    int sent;
    if (rc->request_flags & RIGCTRL_REQ_FREQ) {
        rc->request_flags &= ~RIGCTRL_REQ_FREQ;
        rc->set_kind = RIGCTRL_REQ_FREQ;
        rc->set_value = rc->pending_frequency;
        rc->set_origin = rc->pending_freq_origin;
        sent = SendFrequencyFrame(rc, rc->pending_frequency);
    } else {
        rc->request_flags &= ~RIGCTRL_REQ_MODE;
        rc->set_kind = RIGCTRL_REQ_MODE;
        rc->set_value = rc->pending_mode;
        rc->set_origin = rc->pending_mode_origin;
        sent = SendModeFrame(rc, rc->pending_mode);
    }
    if (!sent) {
        AnswerOrigin(rc->set_origin, RIG_RESULT_NO_RADIO);
        return;
    }
    rc->sets_sent++;
    rc->set_wait = rc->response_timeout;
}

// The set in flight got its answer (or none): the next one may go.
static void SetAnswered(RigControl *rc, int result)
{
    if (rc->set_wait <= 0)
        return;
    rc->set_wait = 0;
    if (result == RIG_RESULT_DONE) {
        if (rc->set_kind == RIGCTRL_REQ_FREQ)
            rc->radio_freq = rc->set_value;
        else
            rc->radio_mode = (int)rc->set_value;
    } else if (rc->set_kind == RIGCTRL_REQ_FREQ && !(rc->request_flags & RIGCTRL_REQ_FREQ)) {
        rc->VFOfreq = rc->radio_freq; // the readout goes back to what the radio has
    } else if (rc->set_kind == RIGCTRL_REQ_MODE && !(rc->request_flags & RIGCTRL_REQ_MODE)) {
        rc->OpMode = rc->radio_mode;
    }
    AnswerOrigin(rc->set_origin, result);
    RigCtrl_SendPendingSet(rc);
}

int RigCtrl_SetFrequencyFrom(RigControl *rc, double f, int origin)
{
    // Ten digits go to the radio: anything else would reach it as a wrong frequency.
    if (!(f >= 0 && f <= RIGCTRL_FREQ_MAX)) {
        AnswerOrigin(origin, RIG_RESULT_INVALID);
        return 0;
    }
    rc->VFOfreq = f;
    if (rc->request_flags & RIGCTRL_REQ_FREQ) { // a newer frequency replaces the waiting one
        rc->sets_coalesced++;
        if (rc->pending_freq_origin != origin)
            AnswerOrigin(rc->pending_freq_origin, RIG_RESULT_SUPERSEDED);
    }
    rc->pending_frequency = f;
    rc->pending_freq_origin = origin;
    rc->request_flags |= RIGCTRL_REQ_FREQ;
    RigCtrl_SendPendingSet(rc);
    return 1;
}

int RigCtrl_SetModeFrom(RigControl *rc, int m, int origin)
{
    rc->OpMode = m;
    if (rc->request_flags & RIGCTRL_REQ_MODE) {
        rc->sets_coalesced++;
        if (rc->pending_mode_origin != origin)
            AnswerOrigin(rc->pending_mode_origin, RIG_RESULT_SUPERSEDED);
    }
    rc->pending_mode = m;
    rc->pending_mode_origin = origin;
    rc->request_flags |= RIGCTRL_REQ_MODE;
    RigCtrl_SendPendingSet(rc);
    return (rc->request_flags & RIGCTRL_REQ_MODE) ? 0 : 1;
}

int RigCtrl_SetFrequency(RigControl *rc, double f) { return RigCtrl_SetFrequencyFrom(rc, f, 0); }

int RigCtrl_SetMode(RigControl *rc, int m) { return RigCtrl_SetModeFrom(rc, m, 0); }

// What a decoded frame says about the sets and the radio's own values.
static void NoteReply(RigControl *rc, int cls)
{
    switch (cls) {
    case RIG_MC_OK: SetAnswered(rc, RIG_RESULT_DONE); break;
    case RIG_MC_NOT_OK: SetAnswered(rc, RIG_RESULT_RADIO_NG); break;
    case RIG_MC_VFO_FREQ:
        if (!(rc->request_flags & RIGCTRL_REQ_FREQ) && !(rc->set_wait > 0 && rc->set_kind == RIGCTRL_REQ_FREQ) &&
            rc->VFOfreq > 0)
            rc->radio_freq = rc->VFOfreq;
        break;
    case RIG_MC_OP_MODE:
        if (!(rc->request_flags & RIGCTRL_REQ_MODE) && !(rc->set_wait > 0 && rc->set_kind == RIGCTRL_REQ_MODE) &&
            rc->OpMode > 0)
            rc->radio_mode = rc->OpMode;
        break;
    default: break;
    }
}

int RigCtrl_SetScopeSpan(RigControl *rc, int half_span_hz)
{
    if (half_span_hz < 1 || half_span_hz > 9999999)
        return 0;
    uint8_t f[16];
    int n = FrameStart(rc, f);
    f[n++] = 0x27;
    f[n++] = 0x15;
    f[n++] = 0x00; // the main scope
    for (int i = 0, v = half_span_hz; i < 5; ++i, v /= 100)
        f[n++] = (uint8_t)((v / 10 % 10) << 4 | v % 10);
    f[n++] = 0xFD;
    return RigCtrl_SendFrame(rc, f, n, RIG_MC_SCOPE, "scope span");
}

int RigCtrl_SetScopeRefLevel(RigControl *rc, int tenth_db)
{
    if (tenth_db < -200 || tenth_db > 200)
        return 0;
    const int v = (tenth_db < 0 ? -tenth_db : tenth_db) * 10; // hundredths of dB
    uint8_t f[16];
    int n = FrameStart(rc, f);
    f[n++] = 0x27;
    f[n++] = 0x19;
    f[n++] = 0x00;
    f[n++] = (uint8_t)((v / 1000 % 10) << 4 | v / 100 % 10);
    f[n++] = (uint8_t)((v / 10 % 10) << 4 | v % 10);
    f[n++] = tenth_db < 0 ? 0x01 : 0x00;
    f[n++] = 0xFD;
    return RigCtrl_SendFrame(rc, f, n, RIG_MC_SCOPE, "scope ref level");
}

// ---- receiving ----

void RigCtrl_ReceiveBytes(RigControl *rc, const uint8_t *data, int n)
{
    rc->bytes_received += (uint32_t)n;
    for (int i = 0; i < n; ++i) {
        const uint8_t c = data[i];
        if (rc->rx_length < RIGCTRL_RX_BUFFER)
            rc->rx_buffer[rc->rx_length++] = c;
        else
            rc->rx_overflow = 1;
        if (c == 0xFD) {
            const uint8_t *b = rc->rx_buffer;
            const int len = rc->rx_length;
            // A frame cut at the buffer's end has lost its tail: it is dropped,
            // never decoded as if it were complete.
            if (rc->rx_overflow)
                rc->rx_overflows++;
            else if (len >= 3 && b[0] == 0xFE && b[1] == 0xFE &&
                     (b[2] == rc->controller_address || b[2] == rc->radio_address || b[2] == RIGCTRL_BROADCAST))
                NoteReply(rc, RigCtrl_Decode(rc, b, len));
            rc->rx_length = 0;
            rc->rx_overflow = 0;
        } else if (c == 0xFE && rc->last_byte == 0xFE) {
            rc->rx_buffer[0] = rc->rx_buffer[1] = 0xFE;
            rc->rx_length = 2;
            rc->rx_overflow = 0;
        }
        rc->last_byte = c;
    }
}

void RigCtrl_Receive(RigControl *rc)
{
    if (!rc->rx_fifo)
        return;
    uint8_t chunk[1024];
    // Limits the work of one tick. The limit is tested between chunks, so the total may exceed it
    // by less than one chunk; the rest waits in the FIFO.
    for (int taken = 0; taken < RIGCTRL_RX_PER_TICK;) {
        const int n = ByteFifo_Get(rc->rx_fifo, chunk, (int)sizeof chunk);
        if (n <= 0)
            break;
        RigCtrl_ReceiveBytes(rc, chunk, n);
        taken += n;
    }
}

// ---- polling ----

static void PauseLog(RigControl *rc, const char *why)
{
    if (!(rc->traffic_options & RIGCTRL_TM_PAUSE_TIMEOUT) || rc->log_paused)
        return;
    // The reason is written before the pause is set. An already paused log returned above, so the
    // line is not repeated.
    RigCtrl_LogInfo(rc, RIG_MC_INFO, "%s", why);
    rc->log_paused = 1;
}

static void EnterRunning(RigControl *rc)
{
    rc->PollState = RIG_POLL_RUNNING;
    char model[16], mode[RIG_MODE_NAME_SIZE];
    const char *name = RigCtrl_ModelName(rc->model_id, model, sizeof model);
    RigCtrl_ModeName(rc->OpMode, mode, sizeof mode);
    // The traffic log gets this line at every entry into the running state, unlike the message log
    // below.
    if (rc->traffic_options & RIGCTRL_TM_LOG)
        RigCtrl_LogInfo(rc, RIG_MC_OK, "RigControl: %s, %.1lf kHz, %s", name, rc->VFOfreq / 1000, mode);
    // The message log gets the line once per change, not after every scope restart.
    char line[RIGCTRL_LOG_TEXT];
    if (rc->VFOfreq >= 0)
        snprintf(line, sizeof line, "RigControl: %s, %.1lf kHz, %s", name, rc->VFOfreq / 1000, mode);
    else
        snprintf(line, sizeof line, "RigControl: %s, ? kHz, %s", name, mode);
    if (strcmp(line, rc->running_line) != 0) {
        Text_CopyMax(rc->running_line, sizeof rc->running_line, line, -1);
        DebugPrint(DBG_INFO | DBG_TIME, "%s", line);
    }
}

static void SendScopeSpeed(RigControl *rc)
{
    static const char *const kNames[3] = {"scope:FAST", "scope:MID", "scope:SLOW"};
    // Anything but 1 or 2 counts as 0, which also keeps the index inside kNames.
    const int v = (rc->ScopeSpeed == 1 || rc->ScopeSpeed == 2) ? rc->ScopeSpeed : 0;
    SendPoll(rc, RIG_MC_SCOPE, kNames[v], 0x27, 0x1A, 0x00, v, 0xFB);
}

static void SendSpectrumSwitch(RigControl *rc, int on)
{
    // A setting is answered with the plain acknowledgement FB, whereas the queries in
    // ScopeSetupStep expect their own command and sub-command back, such as 0x2714.
    SendPoll(rc, RIG_MC_SCOPE, on ? "start spectrum" : "stop spectrum", 0x27, 0x11, on ? 1 : 0, -1, 0xFB);
}

static void ScopeSetupStep(RigControl *rc)
{
    // Without the spectrum option one stop command is enough, and the running state follows at
    // once without waiting for its reply.
    if (!(rc->options & RIGCTRL_OPT_SPECTRUM)) {
        SendSpectrumSwitch(rc, 0);
        EnterRunning(rc);
        return;
    }
    // The counter moves on before the reply is known, so a query that times out is not repeated;
    // the next step simply follows.
    const int step = rc->scope_step++;
    switch (step) {
    case 0: SendPoll(rc, RIG_MC_SCOPE, "center/fixed ?", 0x27, 0x14, 0x00, -1, 0x2714); break;
    case 1: SendPoll(rc, RIG_MC_SCOPE, "scope span ?", 0x27, 0x15, 0x00, -1, 0x2715); break;
    case 2: SendPoll(rc, RIG_MC_SCOPE, "edge nr ?", 0x27, 0x16, 0x00, -1, 0x2716); break;
    case 3: SendPoll(rc, RIG_MC_SCOPE, "scope atten. ?", 0x27, 0x18, 0x00, -1, 0x2718); break;
    case 4: SendPoll(rc, RIG_MC_SCOPE, "ref lvl ?", 0x27, 0x19, 0x00, -1, 0x2719); break;
    case 5: break; // one idle tick
    case 6: SendScopeSpeed(rc); break;
    case 7: SendSpectrumSwitch(rc, 1); break;
    // Reached on the first step after the wait for the start command is over. The counter goes
    // back to 0 so that a later set-up begins with the first query.
    default:
        EnterRunning(rc);
        rc->scope_step = 0;
        break;
    }
}

static void RunningStep(RigControl *rc)
{
    if (rc->request_flags & (RIGCTRL_REQ_FREQ | RIGCTRL_REQ_MODE)) {
        RigCtrl_SendPendingSet(rc); // held while keyed: the polls go on meanwhile
        if (!rc->set_held)
            return;
    }
    if (rc->request_flags & RIGCTRL_REQ_SPECTRUM) {
        SendSpectrumSwitch(rc, (rc->options & RIGCTRL_OPT_SPECTRUM) != 0);
        rc->request_flags &= ~RIGCTRL_REQ_SPECTRUM;
    } else if (rc->PollState == RIG_POLL_RUNNING && rc->reidentify &&
               rc->frames_received != rc->frames_at_id_timeout) {
        // A radio switched on after the program (or one whose first reply was
        // lost) is identified once it is heard, not only at the next start.
        rc->reidentify = 0;
        RigCtrl_Restart(rc);
    } else if (rc->PollState == RIG_POLL_RUNNING) {
        // The S-meter for the TRX tab, now and then; the reply is decoded as SMeterLevel.
        rc->smeter_countdown -= RIGCTRL_TICK_NOMINAL;
        if (rc->smeter_countdown <= 0) {
            rc->smeter_countdown = RIGCTRL_SMETER_MS;
            RigCtrl_SendCommand(rc, RIG_MC_OTHER, "S-meter ?", 0x15, 0x02, -1, -1);
        }
        rc->SpectrumWatchdog -= RIGCTRL_TICK_NOMINAL;
        if (rc->SpectrumWatchdog < 0) {
            if (rc->options & RIGCTRL_OPT_SPECTRUM) {
                RigCtrl_SetProblem(rc, "%s", kSpectrumTimeout);
                RigCtrl_LogInfo(rc, RIG_MC_INFO, "%s", kSpectrumTimeout);
                if (!rc->watchdog_logged) {
                    rc->watchdog_logged = 1;
                    DebugPrint(DBG_WARNING | DBG_TIME, "RigControl: %s", kSpectrumTimeout);
                }
                PauseLog(rc, kSpectrumPause);
                rc->PollState = RIG_POLL_START_SPECTRUM;
                rc->scope_step = 0;
            }
            rc->SpectrumWatchdog = RIGCTRL_SPECTRUM_WATCHDOG;
        }
    }
}

void RigCtrl_Poll(RigControl *rc)
{
    if (rc->init_state != 1)
        return;
    RigCtrl_Receive(rc);
    if (rc->set_wait > 0) { // the radio did not answer the set: the next may go
        rc->set_wait -= RIGCTRL_TICK_NOMINAL;
        if (rc->set_wait <= 0) {
            rc->set_wait = 1;
            rc->timeouts++;
            SetAnswered(rc, RIG_RESULT_TIMEOUT);
        }
        if (rc->set_wait > 0)
            return;
    }
    if (rc->ResponseTimer > 0) {
        rc->ResponseTimer -= RIGCTRL_TICK_NOMINAL;
        if (rc->ResponseTimer > 0)
            return;
        rc->ResponseTimer = 0;
        const int state = rc->PollState;
        if (rc->ExpectedResponse >= 0 && state != RIG_POLL_PASSIVE && state != RIG_POLL_RUNNING) {
            RigCtrl_SetProblem(rc, "timed out waiting for Cmd 0x%02X, state=%d", rc->ExpectedResponse, state);
            rc->timeouts++;
            // Once per state until the radio answers again, not every 3 s.
            const uint32_t bit = 1u << (state & 31);
            if (!(rc->timeout_logged & bit)) {
                rc->timeout_logged |= bit;
                DebugPrint(DBG_WARNING | DBG_TIME, "RigControl: %s", rc->problem);
            }
            PauseLog(rc, kTimeoutPause);
            if (rc->ExpectedResponse == 0x1900) {
                rc->reidentify = 1;
                rc->frames_at_id_timeout = rc->frames_received;
            }
        }
        return;
    }
    switch (rc->PollState) {
    case RIG_POLL_START:
        SendPoll(rc, RIG_MC_RADIO_ID | RIG_TYPE_HEADER, "get radio ID", 0x19, 0x00, -1, -1, 0x1900);
        rc->PollState = RIG_POLL_READ_FREQ;
        break;
    case RIG_POLL_READ_FREQ:
        SendPoll(rc, RIG_MC_VFO_FREQ, "read VFO freq", 0x03, -1, -1, -1, 0x03);
        rc->PollState = RIG_POLL_READ_MODE;
        break;
    case RIG_POLL_READ_MODE:
        SendPoll(rc, RIG_MC_OP_MODE, "read op. mode", 0x04, -1, -1, -1, 0x04);
        if ((rc->options & RIGCTRL_OPT_SPECTRUM) || (rc->model_caps & RIGCTRL_CAP_SCOPE)) {
            rc->PollState = RIG_POLL_START_SPECTRUM;
            rc->scope_step = 0;
        } else {
            EnterRunning(rc);
        }
        break;
    case RIG_POLL_START_SPECTRUM:
        ScopeSetupStep(rc);
        break;
    case RIG_POLL_PASSIVE:
    case RIG_POLL_RUNNING:
        RunningStep(rc);
        break;
    default:
        break;
    }
}

// Tries the newest spectrum, then the span around the VFO, then 500 kHz to either side. Only the
// last returns 0, marking a default and not a known range. *mode is written only if a spectrum was
// read, so the caller should preset it.
int RigCtrl_FrequencyRange(const RigControl *rc, double *low, double *high, int *mode)
{
    if (rc->spectrum) {
        int pos = SPECTRUM_READER_NEWEST;
        static ScopeSpectrum s; // user-interface thread only; 4 KiB kept off the stack
        if (SpectrumRing_Next(rc->spectrum, &pos, &s)) {
            if (mode)
                *mode = s.mode;
            // Measured between the first and last bins: 101 bins of 1000 Hz around 14100000 give
            // 14050000 to 14150000. A single bin has no width and falls through to the span.
            const double width = (s.bin_count - 1) * s.bin_spacing;
            if (width > 0) {
                *low = s.centre - width / 2;
                *high = s.centre + width / 2;
                return 1;
            }
        }
    }
    // ScopeSpan counts as half the width: 50000 gives a range of 100 kHz.
    if (rc->ScopeSpan > 0) {
        *low = rc->VFOfreq - rc->ScopeSpan;
        *high = rc->VFOfreq + rc->ScopeSpan;
        return 1;
    }
    *low = rc->VFOfreq - 500000;
    *high = rc->VFOfreq + 500000;
    return 0;
}

// ---- the periodic work ----

static std::atomic<double> s_pubFrequency{0};
static std::atomic<int> s_pubMode{0};
static std::atomic<int> s_pubModel{-1};
static std::atomic<int> s_pubState{0};
static std::atomic<int> s_pubActive{0};
static std::atomic<int> s_pubSMeter{-1};
static int s_stdoutReader = 0;
static int s_badAddressReported = 0;

// The CI-V address setting: -1 off, 0 auto-detect, else the radio's address.
static int CivSetting()
{
    const int v = g_KeyerConfig.RadioCIVAddress.load(std::memory_order_relaxed);
    if (v >= RIGCTRL_CIV_OFF && v <= 0xDF)
        return v;
    if (!s_badAddressReported) {
        // Not cleared again: the setting is read at every tick, and the warning would otherwise
        // repeat each time.
        s_badAddressReported = 1;
        DebugPrint(DBG_WARNING | DBG_TIME, "RigControl: CI-V address %d is not valid, using 94h", v);
    }
    return 0x94;
}

// Runs at every tick, so a changed setting takes effect without any notification.
static void ApplySettings(RigControl *rc)
{
    rc->RejectMask = g_RigLogSettings.RejectMessagesInLog.load(std::memory_order_relaxed);
    rc->traffic_options = g_RigLogSettings.TrafficMonitorOptions.load(std::memory_order_relaxed);
    const int civ = CivSetting();
    if (civ != rc->civ_setting) {
        rc->civ_setting = civ;
        // Auto-detect has no address yet, so commands go to the broadcast address.
        rc->radio_address = civ > 0 ? civ : RIGCTRL_BROADCAST;
        // In the passive state no restart is needed here, since RigCtrl_FrameTick does it once the
        // port is present.
        if (civ != RIGCTRL_CIV_OFF && rc->PollState != RIG_POLL_PASSIVE)
            RigCtrl_Restart(rc); // a new address: identify the radio again
    }
}

// Tells whether a radio port is configured and the keyer thread runs, not whether the device is
// there; RigCtrl_FrameTick asks for that separately.
static int RadioPortInUse()
{
    if (!KeyerThread_IsRunning())
        return 0;
    char device[KEYER_DEVICE_SIZE];
    KeyerThread_PortDevice(g_KeyerConfig.RadioPortDevice,
                           g_KeyerConfig.RadioControlAndKeyingPort.load(std::memory_order_relaxed), device,
                           (int)sizeof device);
    return device[0] != '\0';
}

// The desks' requests (checked by the network thread) go to the radio, or
// are answered at once when there is none.
static void TakeRequests(RigControl *rc, int active)
{
    int slot;
    RigSet r;
    while (RemoteRig_Take(&slot, &r)) {
        if (!active || !KeyerThread_RadioPortPresent()) {
            RemoteRig_Answer(slot, r.seq, RIG_RESULT_NO_RADIO);
            continue;
        }
        const int origin = slot * 256 + r.seq;
        if (r.hz > 0)
            RigCtrl_SetFrequencyFrom(rc, r.hz, r.mode ? 0 : origin); // answered after the mode then
        if (r.mode)
            RigCtrl_SetModeFrom(rc, r.mode, origin);
    }
}

// The radio's confirmed values, for the desks.
// The last S-meter reading, dB above S0; -1 when there is none.
static int SMeterOf(const RigControl *rc, int active)
{
    return active && rc->SMeterLevel != PARAM_UNSET_INT && rc->SMeterLevel >= 0 ? rc->SMeterLevel : -1;
}

static void PublishSite(const RigControl *rc, int active)
{
    RemoteRig_PublishSite(active && rc->radio_freq > 0 ? rc->radio_freq : 0,
                          active && rc->radio_mode > 0 ? rc->radio_mode : 0,
                          active && rc->FilterBW > 0 ? rc->FilterBW : 0,
                          (active ? RIG_STATE_RADIO : 0) | (rc->set_held ? RIG_STATE_HELD : 0),
                          SMeterOf(rc, active));
}

void RigCtrl_FastTick()
{
    RigControl *rc = &g_RigControl;
    if (rc->init_state != 1)
        return;
    const int active = s_pubActive.load(std::memory_order_relaxed);
    if (active && KeyerThread_RadioPortPresent()) {
        RigCtrl_Receive(rc);
        TakeRequests(rc, active);
        RigCtrl_SendPendingSet(rc);
        s_pubFrequency.store(rc->VFOfreq > 0 ? rc->VFOfreq : 0, std::memory_order_relaxed);
        s_pubMode.store(rc->OpMode > 0 ? rc->OpMode : 0, std::memory_order_relaxed);
    } else {
        TakeRequests(rc, 0);
    }
    PublishSite(rc, active);
    Rigctld_Serve(rc);
}

void RigCtrl_FrameTick(int headless)
{
    RigControl *rc = &g_RigControl;
    if (rc->init_state != 1) {
        RigCtrl_Init(rc, RIGCTRL_PROTOCOL_CIV, &RadioRxFifo, &RadioTxFifo);
        rc->options |= RIGCTRL_OPT_SPECTRUM;
        rc->spectrum = &g_SpectrumRing;
        rc->civ_setting = -2; // applied below
    }
    ApplySettings(rc);
    const int port = RadioPortInUse();
    const int active = port && rc->civ_setting != RIGCTRL_CIV_OFF;
    if (active && KeyerThread_RadioPortPresent()) {
        if (rc->PollState == RIG_POLL_PASSIVE)
            RigCtrl_Restart(rc);
        RigCtrl_Poll(rc);
    } else if (active) {
        // The port is unplugged (a vanished device, a sim: port without its
        // controller): nothing is sent into the void to time out, and the
        // radio is identified afresh as soon as the port is back.
        rc->PollState = RIG_POLL_PASSIVE;
        rc->ResponseTimer = 0;
        rc->reidentify = 0;
    } else if (port) {
        uint8_t sink[1024]; // rig control off: what the radio sends is not wanted
        while (ByteFifo_Get(&RadioRxFifo, sink, (int)sizeof sink) > 0)
            ;
    }
    char address[RIGCTLD_ADDRESS_SIZE];
    Text_CopyMax(address, sizeof address, g_RigLogSettings.RigctldAddress, -1);
    TakeRequests(rc, active);
    PublishSite(rc, active);
    // A desk answers loggers for the radio at the site.
    const int desk = RemoteRig_DeskLink() != RIG_DESK_NONE;
    Rigctld_Service(rc, active || desk, g_RigLogSettings.RigctldPort.load(std::memory_order_relaxed), address);
    s_pubFrequency.store(rc->VFOfreq > 0 ? rc->VFOfreq : 0, std::memory_order_relaxed);
    s_pubMode.store(rc->OpMode > 0 ? rc->OpMode : 0, std::memory_order_relaxed);
    s_pubModel.store(rc->model_id > 0 ? rc->model_id : -1,
                     std::memory_order_relaxed);
    s_pubState.store(rc->PollState, std::memory_order_relaxed);
    s_pubActive.store(active, std::memory_order_relaxed);
    s_pubSMeter.store(SMeterOf(rc, active), std::memory_order_relaxed);
    if (headless && (rc->traffic_options & RIGCTRL_TM_LOG))
        RigCtrl_DrainLogToStdout(RIGCTRL_STDOUT_WIDTH);
}

static void PrintTrimmed(const char *line, uint32_t, void *)
{
    int n = (int)strlen(line);
    // Stops at 0, so an all-blank line prints only the prefix. The precision in the format cuts
    // the blanks without changing the line.
    while (n > 0 && line[n - 1] == ' ')
        --n;
    printf("civ: %.*s\n", n, line);
}

int RigCtrl_DrainLogToStdout(int width)
{
    const int any = RigCtrl_DrainLog(&g_RigControl, &s_stdoutReader, width, PrintTrimmed, nullptr);
    // Flushed only after output, so that a pipe or file shows the lines promptly without a flush
    // at every idle tick.
    if (any)
        fflush(stdout);
    return any;
}

// Works on the record passed in and not on the published copies. Without a ring both spectrum
// figures are 0, and a frequency not above 0 is shown as 0.
void RigCtrl_FormatReport(const RigControl *rc, char *buffer, int size)
{
    const int spectra = rc->spectrum ? rc->spectrum->spectra_count.load(std::memory_order_relaxed) : 0;
    const int bins = rc->spectrum ? rc->spectrum->latest_bin_count.load(std::memory_order_relaxed) : 0;
    const double mhz = rc->VFOfreq > 0 ? rc->VFOfreq / 1e6 : 0.0;
    snprintf(buffer, (size_t)size, " %ld spectra, %d bins, %ld VFO reports, %.5lf MHz", (long)spectra, bins,
             (long)rc->vfo_change_count, mhz);
}

// ---- accessors ----

// A desk shows the radio at the site, as the site last reported it (never a
// value the radio did not confirm); nothing while that is not known.
static int OnDesk(RigState *st)
{
    if (RemoteRig_DeskLink() == RIG_DESK_NONE)
        return 0;
    if (!RemoteRig_DeskState(st))
        *st = RigState{};
    return 1;
}

double RigCtrl_GetFrequency()
{
    RigState st;
    if (OnDesk(&st))
        return st.hz;
    return s_pubFrequency.load(std::memory_order_relaxed);
}

int RigCtrl_GetMode()
{
    RigState st;
    if (OnDesk(&st))
        return st.mode;
    return s_pubMode.load(std::memory_order_relaxed);
}
int RigCtrl_GetModelId() { return s_pubModel.load(std::memory_order_relaxed); }
int RigCtrl_GetPollState() { return s_pubState.load(std::memory_order_relaxed); }
int RigCtrl_GetSMeter()
{
    RigState st;
    if (OnDesk(&st))
        return st.smeter;
    return s_pubSMeter.load(std::memory_order_relaxed);
}
int RigCtrl_IsActive() { return s_pubActive.load(std::memory_order_relaxed); }

const char *RigCtrl_GetModeName()
{
    // One constant text per mode code, so a caller on any thread may keep the pointer.
    static const char *const kNames[] = {"CW", "CWN", "CWNN", "CWR", "CWNR", "CWNNR"};
    // Loaded once, so the base mode in the low four bits and the flags above them belong to the
    // same report.
    const int m = RigCtrl_GetMode();
    switch (m & 0x0F) {
    case MODE_CW: {
        // Very narrow wins when both width flags are set. Reverse adds 3: narrow and reverse give
        // 1 + 3 = 4, "CWNR". The other modes ignore the width flags.
        int i = (m & MODE_VERY_NARROW) ? 2 : (m & MODE_NARROW) ? 1 : 0;
        return kNames[i + ((m & MODE_REVERSE) ? 3 : 0)];
    }
    case MODE_LSB: return (m & MODE_REVERSE) ? "LSBR" : "LSB";
    case MODE_USB: return (m & MODE_REVERSE) ? "USBR" : "USB";
    case MODE_AM: return (m & MODE_REVERSE) ? "AMR" : "AM";
    case MODE_FM: return (m & MODE_REVERSE) ? "FMR" : "FM";
    case MODE_WFM: return (m & MODE_REVERSE) ? "FMWR" : "FMW";
    case MODE_RTTY: return (m & MODE_REVERSE) ? "RTTYR" : "RTTY";
    case MODE_PSK: return (m & MODE_REVERSE) ? "PSKR" : "PSK";
    // An unknown mode gives an empty text and not null, so callers can print it directly.
    default: return "";
    }
}

void RigCtrl_GetModelName(char *buffer, int size)
{
    const int id = RigCtrl_GetModelId();
    if (id < 0) {
        Text_CopyMax(buffer, size, "", -1);
        return;
    }
    char tmp[16];
    // Copied while tmp still exists, because the returned name may lie in it.
    Text_CopyMax(buffer, size, RigCtrl_ModelName(id, tmp, sizeof tmp), -1);
}
