// Rig control over Icom CI-V: the RigControl object, the frame format,
// sending, frame assembly from the radio port, reply matching and the polling
// state machine that identifies the radio, reads its frequency and mode and
// starts its spectrum scope; set frequency and set mode.
//
// No thread of its own: everything here runs on the user-interface thread
// (the window's 100 ms timer or the headless loop), one RigCtrl_Poll per tick,
// and RigCtrl_FastTick every few ms between the ticks (replies, requests,
// waiting sets, loggers); the timers count only on the tick.
// The only data shared with the keyer thread are RadioTxFifo / RadioRxFifo
// (single writer each side). Other threads read the frequency, mode and model
// through the RigCtrl_Get* accessors, which read words published once per tick.
// The decoder, tables and traffic log are in rig_decode.h / rig_log.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "keyer/keyer_thread.h"
#include "rig/band_scope.h"

#define RIGCTRL_PROTOCOL_CIV 1
#define RIGCTRL_CONTROLLER_ADDRESS 0xE0   // the controller address Icom radios expect by default
#define RIGCTRL_BROADCAST 0x00
#define RIGCTRL_CIV_OFF (-1)              // RadioCIVAddress: no rig control
#define RIGCTRL_CIV_AUTO 0                // RadioCIVAddress: the first radio that answers
#define RIGCTRL_RX_BUFFER 2048            // frame assembly; longer runs without FD are cut
#define RIGCTRL_RX_PER_TICK 16384         // bytes taken from RadioRxFifo per tick (its whole content)
#define RIGCTRL_FRAME_MAX 32              // the largest frame this program sends
#define RIGCTRL_FREQ_FRAME_MAX 12         // a frequency report: at most 6 data bytes (12 digits)
#define RIGCTRL_RESPONSE_TIMEOUT 1500     // nominal ms a poll waits for its reply
#define RIGCTRL_SPECTRUM_WATCHDOG 6000    // nominal ms after the last spectrum fragment
#define RIGCTRL_TICK_NOMINAL 50           // nominal ms counted down per 100 ms tick
#define RIGCTRL_SMETER_MS 500             // the S-meter is read this often (nominal ms)
#define RIGCTRL_PROBLEM_SIZE 256
#define RIGCTRL_LOG_ENTRIES 2048
#define RIGCTRL_LOG_DATA 80               // frame bytes kept per log entry
#define RIGCTRL_LOG_TEXT 120              // text per log entry, terminator included
#define RIGCTRL_EDGE_RANGES 15
#define RIGCTRL_EDGES 3
#define RIGCTRL_MODEL_UNKNOWN_CAPS 0xFFFF
#define RIGCTRL_CAP_SCOPE 0x100

#define PARAM_UNSET_INT (-2147483647)
#define PARAM_UNSET_DOUBLE (-9.9e100)

// options
enum { RIGCTRL_OPT_SPECTRUM = 2 };
// request flags
enum { RIGCTRL_REQ_FREQ = 8, RIGCTRL_REQ_MODE = 0x10, RIGCTRL_REQ_SPECTRUM = 0x4000 };
// traffic-monitor options (TrafficMonitorOptions)
enum { RIGCTRL_TM_LOG = 1, RIGCTRL_TM_PAUSE_FULL = 4, RIGCTRL_TM_PAUSE_TIMEOUT = 8 };
// PollState
enum {
    RIG_POLL_PASSIVE = 0, RIG_POLL_START = 1, RIG_POLL_READ_FREQ = 2, RIG_POLL_READ_MODE = 3,
    RIG_POLL_START_SPECTRUM = 4, RIG_POLL_RUNNING = 10,
};
// MessageClass (low 8 bits of a type word)
enum {
    RIG_MC_INFO = 0, RIG_MC_ECHO = 1, RIG_MC_RADIO_ID = 2, RIG_MC_VFO_FREQ = 3, RIG_MC_OP_MODE = 4,
    RIG_MC_RIT_XIT = 5, RIG_MC_RF_GAIN = 6, RIG_MC_SCOPE = 14, RIG_MC_WFORM = 15, RIG_MC_PWR_CTL = 16,
    RIG_MC_UNHANDLED = 30, RIG_MC_OTHER = 31, RIG_MC_OK = 32, RIG_MC_NOT_OK = 64,
};
// type-word flags
constexpr int RIG_TYPE_SENT = 0x100, RIG_TYPE_RECEIVED = 0x200, RIG_TYPE_AWAITED = 0x400, RIG_TYPE_CIV = 0x800,
              RIG_TYPE_INFO = 0x2000, RIG_TYPE_HEADER = 0x4000;

struct TrafficLogEntry {
    int sequence;
    double time;                      // UTC seconds
    uint8_t data[RIGCTRL_LOG_DATA];
    int length;                       // full frame length
    int type;
    int port;                         // 0: the radio port
    char text[RIGCTRL_LOG_TEXT];
};

// The named radio parameters (id, name, unit, type, meter, field): one list
// gives both the fields of RigControl and the rows of RigParamTable.
#define RIG_PARAMS(X)                                                                                        \
    X(1, "VFOfreq", "Hz", double, 0, VFOfreq) X(2, "OpMode", "", int, 0, OpMode)                             \
    X(3, "FilterBW", "Hz", int, 0, FilterBW) X(4, "DataMode", "", int, 0, DataMode)                          \
    X(10, "transmitting", "", int, 0, transmitting) X(11, "ATU_enabled", "", int, 0, ATU_enabled)            \
    X(12, "XFC_pressed", "", int, 0, XFC_pressed) X(13, "TX_freq", "Hz", int, 0, TX_freq)                    \
    X(14, "RptrTone", "Hz", double, 0, RptrTone) X(15, "ToneSquelch", "Hz", double, 0, ToneSquelch)          \
    X(20, "ScopeMode", "", int, 0, ScopeMode) X(21, "ScopeSpan", "Hz", double, 0, ScopeSpan)                 \
    X(22, "ScopeAtt", "dB", double, 0, ScopeAtt) X(23, "ScopeRef", "dB", double, 0, ScopeRef)                \
    X(24, "ScopeEdge", "", int, 0, ScopeEdge) X(25, "ScopeHold", "", int, 0, ScopeHold)                      \
    X(26, "ScopeSpeed", "", int, 0, ScopeSpeed)                                                              \
    X(30, "AudioVolume", "%", int, 0, AudioVolume) X(31, "RFGain", "%", int, 0, RFGain)                      \
    X(32, "SquelchLevelSet", "%", int, 0, SquelchLevelSet) X(33, "NoiseReduction", "%", int, 0, NoiseReduction) \
    X(34, "PassbandT1", "%", int, 0, PassbandT1) X(35, "PassbandT2", "%", int, 0, PassbandT2)                \
    X(36, "CW_Pitch", "Hz", int, 0, CW_Pitch) X(37, "PowerSet", "%", int, 0, PowerSet)                       \
    X(38, "MicGain", "%", int, 0, MicGain) X(39, "KeyerSpeed", "%", int, 0, KeyerSpeed)                      \
    X(40, "NotchPos", "%", int, 0, NotchPos) X(41, "CompSet", "%", int, 0, CompSet)                          \
    X(42, "BkInDelay", "%", int, 0, BkInDelay) X(43, "NoiseBlanker", "%", int, 0, NoiseBlanker)              \
    X(44, "MonitorGain", "%", int, 0, MonitorGain) X(45, "VoxGain", "%", int, 0, VoxGain)                    \
    X(46, "AntiVoxGain", "%", int, 0, AntiVoxGain) X(47, "Brightness", "%", int, 0, Brightness)              \
    X(50, "SquelchStatus", "", int, 1, SquelchStatus) X(51, "SMeterLevel", "dB", int, 1, SMeterLevel)       \
    X(52, "PowerMeter", "%", int, 1, PowerMeter) X(53, "SWRMeter", "%", int, 1, SWRMeter)                    \
    X(54, "ALCMeter", "%", int, 1, ALCMeter) X(55, "CompMeter", "dB", int, 1, CompMeter)                     \
    X(56, "SupplyVoltage", "mV", int, 1, SupplyVoltage) X(57, "DrainCurrent", "mA", int, 1, DrainCurrent)    \
    X(60, "PreampSet", "", int, 0, PreampSet) X(61, "AGCSpeed", "", int, 0, AGCSpeed)                        \
    X(62, "NoiseBlankerON", "", int, 0, NoiseBlankerON) X(63, "NoiseReductON", "", int, 0, NoiseReductON)    \
    X(64, "AutoNotchON", "", int, 0, AutoNotchON) X(65, "RptrToneON", "", int, 0, RptrToneON)                \
    X(66, "ToneSquelchON", "", int, 0, ToneSquelchON) X(67, "CompressON", "", int, 0, CompressON)            \
    X(68, "MonitorON", "", int, 0, MonitorON) X(69, "VoxON", "", int, 0, VoxON)                              \
    X(70, "BreakInON", "", int, 0, BreakInON) X(71, "ManualNotchON", "", int, 0, ManualNotchON)              \
    X(72, "TwinPeakFilterON", "", int, 0, TwinPeakFilterON) X(73, "DialLockON", "", int, 0, DialLockON)      \
    X(74, "DSP_SharpSoft", "", int, 0, DSP_SharpSoft) X(75, "ManualNotchWidth", "", int, 0, ManualNotchWidth) \
    X(76, "SSB_Tx_BW", "", int, 0, SSB_Tx_BW)                                                                \
    X(80, "SSB_RX_HPF_LPF", "", int, 0, SSB_RX_HPF_LPF) X(81, "SSB_RX_BASS_LEVEL", "", int, 0, SSB_RX_BASS_LEVEL) \
    X(82, "SSB_RX_TREBLE_LEVEL", "", int, 0, SSB_RX_TREBLE_LEVEL)                                            \
    X(83, "SSB_CW_sync_tuning", "", int, 0, SSB_CW_sync_tuning) X(84, "calib_marker", "", int, 0, calib_marker) \
    X(85, "AF2ACC_level", "%", int, 0, AF2ACC_level) X(86, "squelch_for_ACC", "%", int, 0, squelch_for_ACC)  \
    X(87, "beep_on_ACC", "", int, 0, beep_on_ACC) X(88, "IF_level_on_ACC", "%", int, 0, IF_level_on_ACC)     \
    X(89, "MOD_level_ACC", "%", int, 0, MOD_level_ACC) X(90, "MOD_level_USB", "%", int, 0, MOD_level_USB)    \
    X(91, "MOD_conn_NoData", "", int, 0, MOD_conn_NoData) X(92, "MOD_conn_Data", "", int, 0, MOD_conn_Data)  \
    X(93, "CIV_transceive", "", int, 0, CIV_transceive) X(94, "CIV_addr_USB_Rem", "", int, 0, CIV_addr_USB_Rem) \
    X(95, "CIV_for_ANT", "", int, 0, CIV_for_ANT) X(96, "CIV_unlink_Rem", "", int, 0, CIV_unlink_Rem)        \
    X(97, "CIV_USB_echo", "", int, 0, CIV_USB_echo)                                                          \
    X(100, "IP_Plus", "", int, 0, IP_Plus) X(101, "NTP_access", "", int, 0, NTP_access)                      \
    X(102, "NTP_result", "", int, 0, NTP_result) X(103, "AF_mute", "", int, 0, AF_mute)                      \
    X(110, "ScanMode", "", int, 0, ScanMode) X(111, "SplitMode", "", int, 0, SplitMode)                      \
    X(112, "TuningStep", "Hz", int, 0, TuningStep) X(113, "Attenuator", "dB", int, 0, Attenuator)

#define RIG_PARAM_FIELD(id, name, unit, type, meter, field) type field;

struct RigControl {
    int radio_address;        // destination of every frame sent (0 while auto-detecting)
    int controller_address;   // source of every frame sent
    int protocol;             // RIGCTRL_PROTOCOL_CIV
    int options;              // RIGCTRL_OPT_*
    int model_caps;           // 0xFFFF until identified
    int response_timeout;     // nominal ms
    ByteFifo *tx_fifo, *rx_fifo;
    int model_id;             // byte 6 of the last ID reply
    int vfo_change_count;
    double last_spectrum_centre;
    double fixed_edges[RIGCTRL_EDGE_RANGES][RIGCTRL_EDGES][2]; // {low, high} Hz per range and edge
    int SpectrumWatchdog;     // nominal ms
    int CenterMode, VideoBW;
    RIG_PARAMS(RIG_PARAM_FIELD)
    SpectrumRing *spectrum;   // the ring the fragment parser fills (null: none)
    int init_state;           // 1 = ready
    int PollState;
    int scope_step;
    int smeter_countdown;     // ms until the next S-meter read while running
    int ExpectedResponse;     // ResponseId awaited, -1 none
    int ResponseTimer;        // nominal ms left
    int request_flags;        // RIGCTRL_REQ_*
    double pending_frequency;
    int pending_mode;
    uint8_t rx_buffer[RIGCTRL_RX_BUFFER];
    int rx_length;
    int rx_overflow;          // the frame being assembled lost bytes at the buffer's end
    int last_byte;
    // traffic log (rig_log.h)
    TrafficLogEntry log[RIGCTRL_LOG_ENTRIES];
    int log_write;
    int log_wrapped;
    int log_paused;
    int log_sequence;
    int RejectMask;           // bit c: do not log class c
    int traffic_options;      // RIGCTRL_TM_*
    // address choice (RadioCIVAddress): -1 off, 0 auto-detect, else the radio's address
    int civ_setting;
    char problem[RIGCTRL_PROBLEM_SIZE]; // the last problem text
    uint32_t timeout_logged;  // bit s: a timeout in PollState s has been reported
    int reidentify;           // the ID query went unanswered: ask again once the radio is heard
    uint32_t frames_at_id_timeout;
    int watchdog_logged;      // the spectrum timeout has been reported since the last spectrum
    char running_line[RIGCTRL_LOG_TEXT]; // the last "RigControl: ..." line printed
    // counters for the report
    uint32_t frames_received, frames_sent, timeouts, not_ok, rx_overflows, bytes_received;
    // Sets: one frame on the link at a time, the radio's answer awaited; a
    // newer request replaces the one waiting (coalescing), and none goes out
    // while the transmitter is keyed.
    int set_wait;             // nominal ms left for the answer to the set in flight (0: none)
    int set_kind;             // RIGCTRL_REQ_FREQ or RIGCTRL_REQ_MODE of the set in flight
    double set_value;         // its frequency or mode
    int set_origin;           // who asked: slot * 256 + sequence of a desk, 0 for this station
    int pending_freq_origin, pending_mode_origin;
    double radio_freq;        // what the radio last reported or confirmed (<= 0 not known)
    int radio_mode;           // the same for the mode (<= 0 not known)
    int set_held;             // a set waits for the transmitter's key-up
    uint32_t sets_sent, sets_coalesced, sets_held;
};

extern RigControl g_RigControl;

// User-interface thread, once at settings load: clears the object.
void RigCtrl_Init(RigControl *rc, int protocol, ByteFifo *rx_fifo, ByteFifo *tx_fifo);
void RigCtrl_Restart(RigControl *rc);
// One tick of the link: receive, timers, polling state machine.
void RigCtrl_Poll(RigControl *rc);
// Hands a frame to the TX FIFO (cut when it does not fit) and logs it: 1, or
// 0 when the object has no TX FIFO or the radio is switched off.
int RigCtrl_SendFrame(RigControl *rc, const uint8_t *frame, int length, int type, const char *description);
// FE FE, addresses, then cmd, sub, d1, d2 where >= 0, then FD.
int RigCtrl_SendCommand(RigControl *rc, int type, const char *description, int cmd, int sub, int d1, int d2);
// "VFOfreq" := f at once; the frame goes out now or after the awaited reply.
// 1 when sent or held; 0 for a frequency outside 0 .. 9 999 999 999 Hz.
int RigCtrl_SetFrequency(RigControl *rc, double f);
// "OpMode" := m at once: 1 when sent, 0 when held for later.
int RigCtrl_SetMode(RigControl *rc, int mode_code);
// The same for a request with an origin (slot * 256 + sequence of a desk's
// request, 0 for this station), answered through remote_rig.h once the radio
// confirmed, refused or did not answer it, or a newer request replaced it.
int RigCtrl_SetFrequencyFrom(RigControl *rc, double f, int origin);
int RigCtrl_SetModeFrom(RigControl *rc, int mode_code, int origin);
// Sends the waiting set when the link is free and the transmitter not keyed.
void RigCtrl_SendPendingSet(RigControl *rc);
// 1 while sets wait for the key-up: holding is on and key or PTT are down.
int RigCtrl_TuneHeld();
// Takes what waits in the RX FIFO and decodes every complete frame.
void RigCtrl_Receive(RigControl *rc);
// Feeds received bytes to the frame assembly (RigCtrl_Receive's inner step).
void RigCtrl_ReceiveBytes(RigControl *rc, const uint8_t *data, int n);
// ResponseId of a frame of n bytes (FE FE .. FD).
int RigCtrl_ResponseId(const uint8_t *frame, int n);
// Records a problem text (kept in the object).
void RigCtrl_SetProblem(RigControl *rc, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The radio's scope: span (half the width shown, Hz, 27 15 00 + 5 BCD bytes)
// and reference level (tenths of dB, -200..200 in 5 steps; 27 19 00 + 2 BCD
// bytes of hundredths + sign). 1 when the frame was handed to the radio.
int RigCtrl_SetScopeSpan(RigControl *rc, int half_span_hz);
int RigCtrl_SetScopeRefLevel(RigControl *rc, int tenth_db);
// The range covered by the newest spectrum, or a substitute; 1 when known.
int RigCtrl_FrequencyRange(const RigControl *rc, double *low, double *high, int *mode);

// ---- the periodic work shared by the window and headless mode ----
// User-interface thread, every 100 ms: initialises g_RigControl on the first
// call, applies the settings (CI-V address, log options), runs RigCtrl_Poll
// while the radio port is in use and there (KeyerThread_RadioPortPresent; an
// unplugged port is not polled, and its radio is identified again when it is
// back), serves the rigctld-compatible port and
// publishes the accessors below. headless: also writes the traffic log to
// standard output when it is switched on.
void RigCtrl_FrameTick(int headless);
// User-interface thread, every few ms between the ticks: takes the radio's
// replies and the desks' requests, sends a waiting set at once and serves the
// rigctld-compatible port, so none of them waits for the 100 ms tick.
void RigCtrl_FastTick();
// The traffic-log lines not yet printed, to standard output ("civ: ...").
int RigCtrl_DrainLogToStdout(int width);

// The report's counter line: " %ld spectra, %d bins, %ld VFO reports, %.5lf MHz".
void RigCtrl_FormatReport(const RigControl *rc, char *buffer, int size);

// ---- accessors, any thread (values of the last tick) ----
double RigCtrl_GetFrequency();       // Hz; <= 0 when not known
int RigCtrl_GetMode();               // ModeCode, 0 when not known
const char *RigCtrl_GetModeName();   // "CW", "USB", ...; "" when not known
int RigCtrl_GetModelId();            // -1 when not identified
int RigCtrl_GetPollState();
int RigCtrl_IsActive();              // rig control is on (radio port in use, CI-V not off)
// The radio's S-meter in dB above S0 (S9 = 54, S9+60 dB = 114; read every
// RIGCTRL_SMETER_MS while running); -1 when not read. On a desk: the site's
// radio's reading as the site last sent it.
int RigCtrl_GetSMeter();
// The model name or "<94>"; "" when not identified. Copies into buffer.
void RigCtrl_GetModelName(char *buffer, int size);
