// Audio keeper: one thread that owns every call into the sound system. It
// starts the audio library, lists and opens the devices the settings name,
// watches each open device (its stream ended, the sound system flagged an
// error, or it stopped moving samples), closes a device that failed, says
// so once with the reason, and opens it again every 2 s until it is back.
//
// Keying and the network never wait for it: the user-interface thread only
// posts what it wants (AudioKeeper_Want) and reads the state; the thread is
// started only when a device is wanted, so a program with no audio device
// never touches the sound system. A library that hangs (a stale lock of a
// client library) hangs this thread only: AudioKeeper_Tick names what it
// waits for, AudioKeeper_Shutdown gives up on it after its time-out.
// Threads: Want, Tick, Shutdown on the user-interface thread; Step on the
// keeper thread (or a test, with its own clock, while no thread runs);
// the state and counter readers from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "audio/dsw.h"

#define KEEPER_RETRY_MS 2000       // a missing or failed device is tried again this often
#define KEEPER_PASS_MS 50          // the thread looks at the devices this often
#define KEEPER_STALL_MS 1000       // a running device that moves no sample this long has stopped
#define KEEPER_START_GRACE_MS 3000 // ... but a new stream may take this long for its first blocks
#define KEEPER_XRUN_PERIOD_MS 60000 // underruns and overruns are logged once per minute in which any came
#define KEEPER_LIBTEXT_PERIOD_MS 10000 // the audio library's own lines are logged at most once per 10 s
#define KEEPER_SLOW_MS 3000        // a sound-system call taking longer is named in the log
#define KEEPER_WHERE_SIZE 200      // where a device name is set, for the messages
#define KEEPER_TEXT_SIZE 256       // status text per side

enum {
    KEEPER_OFF = 0,     // no device wanted on this side
    KEEPER_OPENING = 1, // wanted, not open yet (first try under way or waiting)
    KEEPER_OPEN = 2,    // open and running
    KEEPER_RETRYING = 3, // failed or lost; tried again every KEEPER_RETRY_MS
};

struct KeeperSide {
    // Keeper thread only.
    char name[DSW_NAME_SIZE];       // the device wanted ("" = the first device found)
    char where[KEEPER_WHERE_SIZE];
    int wanted;                     // a device is wanted on this side
    int open;
    int ever_open;                  // was open since it was wanted: the next success is "back"
    int64_t next_try_ms;
    int64_t opened_ms;
    int64_t progress_ms;            // when the device last moved samples
    uint64_t progress_bytes;
    uint32_t seen_underruns, seen_overruns; // the device's totals at the last look
    char reason[DSW_ERROR_TEXT_SIZE + KEEPER_WHERE_SIZE]; // last failure logged
    // Any thread.
    std::atomic<int> state;         // KEEPER_*
    std::atomic<uint32_t> underruns; // since the device was wanted, over every reopening
    std::atomic<uint32_t> overruns;
    std::atomic<uint32_t> reopenings;
    uint32_t period_underruns, period_overruns; // at the start of the current minute
};

struct AudioKeeper {
    DswContext *dsw;
    // Requests (user-interface thread -> keeper thread).
    std::mutex request_mutex;
    char want_name[2][DSW_NAME_SIZE];
    char want_where[2][KEEPER_WHERE_SIZE];
    int want_on[2];
    int want_latency_ms;
    uint32_t request_gen;
    uint32_t seen_gen;              // keeper thread only
    int latency_ms;                 // keeper thread only
    KeeperSide side[2];             // DSW_SIDE_OUTPUT, DSW_SIDE_INPUT
    int64_t period_start_ms;
    int64_t libtext_next_ms;
    // What the thread is doing now, for AudioKeeper_Tick.
    std::atomic<const char *> busy_what; // static text, null = idle
    std::atomic<int64_t> busy_since_ms;
    const char *slow_reported;      // user-interface thread only
    // Status texts (any thread, under status_mutex).
    std::mutex status_mutex;
    char status[2][KEEPER_TEXT_SIZE];
    // Device lists copied for the window (under status_mutex).
    DswDeviceEntry lists[2][DSW_MAX_DEVICES];
    int list_count[2];
    std::atomic<uint32_t> list_gen;
    // Life cycle.
    std::atomic<int> thread_started;
    std::atomic<int> stop;
    std::atomic<int> ended;
    std::atomic<int> abandoned;     // Shutdown gave up on the thread: it still sits in the sound system
    pthread_t thread;
};

extern AudioKeeper g_AudioKeeper;

// User-interface thread, before any other call: clears the record (a
// running thread is shut down first; a record whose thread was given up on
// is kept, and no new thread is started for it: that one may still be inside
// the sound system, which must never see two callers).
void AudioKeeper_Init(AudioKeeper *k, DswContext *dsw);
// User-interface thread: the devices wanted now (null, "" for the output's
// first device found, or a name; "None" or null = that side unused), where
// each name is set (for the messages) and the suggested latency in ms (0 =
// the device's default). Starts the thread the first time a device is
// wanted. Never waits for the sound system.
void AudioKeeper_Want(AudioKeeper *k, const char *out_name, const char *in_name, const char *out_where,
                      const char *in_where, int latency_ms);
// Keeper thread (or a test): one pass at the time now_ms.
void AudioKeeper_Step(AudioKeeper *k, int64_t now_ms);
// Keeper thread (or a test): closes both sides.
void AudioKeeper_CloseAll(AudioKeeper *k);
// User-interface thread, on its periodic tick: logs once what the keeper
// has been waiting for longer than KEEPER_SLOW_MS.
void AudioKeeper_Tick(AudioKeeper *k, int64_t now_ms);
// User-interface thread at exit: asks the thread to close the devices and
// end the audio library, waits at most timeout_ms. Returns 1 when it ended,
// 0 when it was given up on (it holds nothing the exit needs).
int AudioKeeper_Shutdown(AudioKeeper *k, int timeout_ms);
// Any thread.
int AudioKeeper_State(AudioKeeper *k, int side);
void AudioKeeper_StatusText(AudioKeeper *k, int side, char *dst, size_t size);
// The lists last found (copies; the counts may be 0 until the first look).
// Returns the list generation (changes with each new list).
uint32_t AudioKeeper_CopyLists(AudioKeeper *k, DswDeviceEntry *out, int *out_count, DswDeviceEntry *in,
                               int *in_count);
// Milliseconds of CLOCK_MONOTONIC, the keeper's clock.
int64_t AudioKeeper_NowMs();
