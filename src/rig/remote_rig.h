// The radio between the radio site and the operator's desk.
//
// Site: rig control publishes the radio's confirmed frequency, mode and
// filter; the server's network thread sends them to the desks that asked for
// them and posts the tune requests of permitted desks here, newest per slot;
// rig control takes them, carries them out (coalesced, held while the
// transmitter is keyed) and answers each with a result the network thread
// sends back with the state.
//
// Desk: the client's network thread stores the state the site sent and
// takes the one tune request waiting (the newest: a wheel storm becomes one
// request per pass); the TRX tab and the desk's rigctld-compatible port read
// the state and post requests. RemoteRig_Tune* route a tune to the local
// radio or, on a desk, to the site.
//
// The wire forms of the state (CMD_RIG_STATE) and of a request (CMD_RIG_SET)
// are encoded and checked here, as pure functions.
//
// Threads: each record has one writer; readers use a sequence counter, so
// nothing blocks and no reader sees half a record. Everything is static.
#pragma once
#include <cstdint>

struct RigControl;

#define RIG_STATE_SIZE 17          // CMD_RIG_STATE payload as sent; a longer one is read up to this
#define RIG_STATE_MIN_SIZE 16      // a state without the S-meter byte (an earlier site)
#define RIG_SMETER_UNKNOWN 0xFF    // S-meter byte: no reading
#define RIG_SMETER_SEND_MS 250     // a change of the S-meter alone goes to a desk at most this often
#define RIG_SET_SIZE 10            // CMD_RIG_SET payload
#define RIG_WIRE_FREQ_MAX 9999999999.0
#define RIG_DESK_ANSWER_MS 3000    // a desk's rigctld waits this long for the site's answer
#define RIG_SLOTS 4                // indexed by server slot 1..3

// Result of a tune request, as the site answers it.
enum {
    RIG_RESULT_NONE = 0,      // nothing answered yet
    RIG_RESULT_DONE = 1,      // the radio confirmed it
    RIG_RESULT_NO_RIGHT = 2,  // the user may not control the rig
    RIG_RESULT_KEY_BUSY = 3,  // another user is on the key
    RIG_RESULT_INVALID = 4,   // frequency or mode out of range
    RIG_RESULT_RADIO_NG = 5,  // the radio refused it
    RIG_RESULT_TIMEOUT = 6,   // the radio did not answer
    RIG_RESULT_NO_RADIO = 7,  // no rig control at the site
    RIG_RESULT_SUPERSEDED = 8, // a newer request took its place before it went out
};

// State flags.
enum { RIG_STATE_RADIO = 1,   // the site's rig control has a radio (values may still be unknown)
       RIG_STATE_HELD = 2 };  // a tune waits for the transmitter's key-up

struct RigState {
    double hz = 0;       // 0: not known
    int mode = 0;        // ModeCode, 0: not known
    int filter_hz = 0;   // passband, 0: not known
    int flags = 0;       // RIG_STATE_*
    int ack_seq = 0;     // the request of this desk last answered (1..255, 0 none)
    int result = 0;      // its RIG_RESULT_*
    int smeter = -1;     // S-meter, dB above S0 (S9 = 54) up to 254; -1: not known
};

struct RigSet {
    double hz = 0;       // 0: frequency unchanged
    int mode = 0;        // 0: mode unchanged
    int seq = 0;         // 1..255, chosen by the desk
};

// ---- wire forms (pure) ----
// Little-endian: 0..7 frequency in Hz, 8 mode, 9 flags, 10..13 passband Hz,
// 14 answered sequence, 15 result, 16 S-meter (RIG_SMETER_UNKNOWN: none).
void RigWire_EncodeState(const RigState *s, uint8_t out[RIG_STATE_SIZE]);
// 1 when the payload is a valid state: at least RIG_STATE_MIN_SIZE bytes (a
// 16-byte state has no S-meter reading); bytes beyond RIG_STATE_SIZE are
// ignored, so a later site may send more.
int RigWire_DecodeState(const uint8_t *p, int n, RigState *s);
// 0..7 frequency in Hz, 8 mode, 9 sequence.
void RigWire_EncodeSet(const RigSet *s, uint8_t out[RIG_SET_SIZE]);
// 1 when exactly RIG_SET_SIZE bytes of a valid request: sequence 1..255, a
// frequency of 0 or 1 Hz .. 9 999 999 999 Hz, a mode of 0 or a ModeCode,
// and at least one of both.
int RigWire_DecodeSet(const uint8_t *p, int n, RigSet *s);
// 1 for a ModeCode this program can set (a known mode, filter flags only).
int RigWire_ValidMode(int mode);
// The desk's text of a result ("you may not control the rig", ...).
const char *RigResult_Text(int result);

// ---- site ----
// Rig-control thread (user interface): the radio's confirmed state and its
// S-meter reading (dB above S0, -1: none).
void RemoteRig_PublishSite(double hz, int mode, int filter_hz, int flags, int smeter = -1);
// Network thread: the state and a number that changes with every change.
uint32_t RemoteRig_SiteState(RigState *out);
// Network thread: a checked request of slot 1..3; replaces one not yet taken.
void RemoteRig_Post(int slot, const RigSet *req);
// Rig-control thread: the next waiting request (lowest slot first).
int RemoteRig_Take(int *slot, RigSet *req);
// Rig-control thread: the answer to the request seq of slot.
void RemoteRig_Answer(int slot, int seq, int result);
// Network thread: the slot's last answer; returns its version (changes with
// every answer), *seq and *result.
uint32_t RemoteRig_SlotAnswer(int slot, int *seq, int *result);

// ---- desk ----
enum { RIG_DESK_NONE = 0,     // not a desk
       RIG_DESK_OFFLINE = 1,  // a desk not logged in
       RIG_DESK_OLD_SITE = 2, // logged in at a server that offers no rig extension
       RIG_DESK_LINKED = 3 }; // logged in, the rig extension in use
// Client network thread: the link and the user's permission bits.
void RemoteRig_SetDeskLink(int link, int permissions);
int RemoteRig_DeskLink();
int RemoteRig_DeskMayTune(); // the log-in granted "control the rig"
// Client network thread: the state the site sent; returns 1 when it carries
// a new answer (ack_seq differs from the last stored).
int RemoteRig_StoreDesk(const RigState *s);
// Any thread: 1 when linked and a state has come.
int RemoteRig_DeskState(RigState *out);
// Client network thread: the waiting request (the newest), 1 when one waits.
int RemoteRig_TakeDeskRequest(RigSet *out);
// Called after a desk request was posted (the client thread wakes at once).
void RemoteRig_SetDeskWake(void (*wake)());

// ---- routing (user-interface thread) ----
// On a desk: posts the request to the site and returns its sequence number
// (1..255), or -RIG_RESULT_* at once when it cannot go (no right, old site,
// not logged in, out of range). Elsewhere: the local radio's operation, 0.
int RemoteRig_TuneFrequency(RigControl *rc, double hz);
int RemoteRig_TuneMode(RigControl *rc, int mode);
// User-interface thread: the desk's last refusal text (or ""), and a number
// that changes with it.
uint32_t RemoteRig_DeskNotice(char *text, int size);
// Client network thread: a refusal the site answered, for the log and status.
void RemoteRig_DeskRefused(int result);
