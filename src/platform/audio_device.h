// Platform audio devices: PortAudio sound cards and WAV-file devices, each a
// looping ring of 16-bit PCM that a device thread (the PortAudio callback or
// the WAV file's own thread) moves at the real sample rate.
//
// The wrapper (audio/dsw.h) reaches the platform only through AudioBackend, so
// tests can put a fake device with a fake clock in its place. Output rings
// report a play cursor and a write cursor: the write cursor is where the device
// has fetched up to, the play cursor trails it by one device block, and the
// bytes between them must not be written. Input rings report the capture and
// the readable position (both the end of the last complete block).
// Threads: create/release and start/stop run on the user-interface thread;
// positions, reads and writes on the DSP or keyer thread; the device thread only
// moves bytes between the ring and its sound card or file. Ring bytes and
// positions are atomics, so a writer that strays into the region being played
// causes a glitch, never undefined behaviour.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

enum { AUDIODEV_OUTPUT = 0, AUDIODEV_INPUT = 1 };

// Result codes: the values of the classic Windows sound API, so that one
// table of texts serves every platform (the wrapper's ErrorText).
#define AUDIODEV_OK ((int32_t)0x00000000)
#define AUDIODEV_ERR_ALLOCATED ((int32_t)0x8878000A)     // device busy
#define AUDIODEV_ERR_INVALIDPARAM ((int32_t)0x80070057)
#define AUDIODEV_ERR_INVALIDCALL ((int32_t)0x88780032)   // wrong state
#define AUDIODEV_ERR_GENERIC ((int32_t)0x80004005)
#define AUDIODEV_ERR_OUTOFMEMORY ((int32_t)0x8007000E)   // no free device slot
#define AUDIODEV_ERR_BADFORMAT ((int32_t)0x88780064)
#define AUDIODEV_ERR_UNSUPPORTED ((int32_t)0x80004001)
#define AUDIODEV_ERR_NODRIVER ((int32_t)0x88780078)      // no such device
#define AUDIODEV_ERR_UNINITIALIZED ((int32_t)0x887800AA) // audio library did not start
#define AUDIODEV_ERR_ACCESSDENIED ((int32_t)0x80070005)  // file cannot be opened or written
#define AUDIODEV_ERR_BUFFERLOST ((int32_t)0x88780096)    // the device went away

#define AUDIODEV_STATUS_PLAYING 0x1 // status word bits (same values as the wrapper's)
#define AUDIODEV_STATUS_LOOPING 0x4

#define AUDIODEV_ID_SIZE 16         // device identifier bytes; all zero = default device
#define AUDIODEV_NAME_SIZE 256      // device name, terminator included
#define AUDIODEV_DETAIL_SIZE 200    // reason text of a failed create, terminator included

// Called once per device; return 1 for more, 0 to stop.
typedef int (*AudioDevEnumFn)(void *user, const char *name, const uint8_t id[AUDIODEV_ID_SIZE]);

// The operations the wrapper uses. Handles are opaque to the caller. Every
// int32_t result is AUDIODEV_OK or an AUDIODEV_ERR_* code.
struct AudioBackend {
    // Lists the devices of one direction; returns how many were reported.
    int (*enumerate)(int direction, AudioDevEnumFn fn, void *user);
    // A sound card by list identifier (null = default device), or a WAV file
    // when file_path is not null. On failure detail may get a reason text.
    int32_t (*create)(int direction, const uint8_t *id, const char *file_path, void **device,
                      char *detail, size_t detail_size);
    // The ring of ring_bytes for rate and channels (16-bit PCM), stopped, zeroed.
    int32_t (*create_ring)(void *device, int rate, int channels, int ring_bytes, void **ring);
    // Output: play and write cursor. Input: capture and readable position.
    int32_t (*get_position)(void *ring, int *first, int *second);
    int32_t (*set_position)(void *ring, int pos);       // output ring, while stopped
    int32_t (*start)(void *ring);                        // looping
    int32_t (*stop)(void *ring);
    int32_t (*get_status)(void *ring, uint32_t *status);
    // Copies n bytes into the ring at offset, wrapping at the end (src null =
    // zeros); n at most the ring size.
    int32_t (*write)(void *ring, int offset, const void *src, int n);
    int32_t (*read)(void *ring, int offset, void *dst, int n);
    void (*release_ring)(void *ring);
    void (*release_device)(void *device);
    int64_t (*clock_ticks)(void);     // monotonic ticks since the first call
    int64_t (*clock_frequency)(void); // ticks per second, 0 = no clock
    // What the device thread saw of a started ring (null: the caller judges
    // the ring by its positions alone). Called by the thread that opened it.
    int32_t (*get_health)(void *ring, struct AudioDevHealth *health);
};

// A ring's life signs, for the watchdog of whoever opened it.
struct AudioDevHealth {
    uint64_t device_bytes; // bytes the device moved so far (fetched or delivered)
    uint32_t underruns;    // output underflows the sound system reported
    uint32_t overruns;     // input overflows the sound system reported
    int finished;          // the stream ended by itself (an error, the device went away)
    int active;            // 1 running, 0 stopped by the sound system, -1 not known
};

// The real platform: PortAudio devices, "file:" WAV devices and, where the
// program was built with PipeWire's headers and a PipeWire server runs, the
// native PipeWire devices AUDIODEV_PIPEWIRE_DEFAULT (the server's default sink
// or source; libpipewire is loaded when one is opened, never for the list).
const AudioBackend *AudioDev_Platform();
// Ends the audio library (at shutdown, after every device was released).
void AudioDev_Shutdown();
// Suggested latency of the streams opened from now on, in ms; 0 = the
// device's own low default. Opening thread only.
void AudioDev_SetLatency(int ms);
// The same latency for the sound server's client library under ALSA's pulse
// plugin (PulseAudio, and PipeWire's pulse server), which takes it from the
// environment when a stream is made: PULSE_LATENCY_MSEC, unless the user set
// it for the process. Changes the environment: call it on the controlling
// thread, before the streams are opened.
void AudioDev_SetServerLatency(int ms);
// What the audio library and the sound system's client libraries printed
// since the last call (caught off the standard error of the process once
// the library is started): the first such line into dst (cut, terminated)
// and how many lines in all. Returns the line count; 0 = nothing. Any thread.
uint32_t AudioDev_TakeLibraryText(char *dst, size_t size);
// 1 once the audio library was started in this process (even if that failed).
int AudioDev_LibraryTouched();
// Standard error is the process's own again (at an exit that cannot wait for
// the library; AudioDev_Shutdown does it too).
void AudioDev_RestoreStderr();

// ---- Shared by the two back-ends (audio_portaudio.cpp, audio_wavfile.cpp) ----

#define AUDIODEV_MAX_SLOTS 8          // devices open at once: one output and one input per wrapper, with room for tests
#define AUDIODEV_RING_MAX 16384       // largest ring in bytes: four times the 4096 the DSP thread asks for
#define AUDIODEV_BLOCK_FRAMES 240     // frames per device block: 5 ms at 48 kHz
#define AUDIODEV_PATH_SIZE 1024       // WAV file path, terminator included

enum { AUDIODEV_KIND_FREE = 0, AUDIODEV_KIND_CARD = 1, AUDIODEV_KIND_FILE = 2, AUDIODEV_KIND_PIPEWIRE = 3 };

#define AUDIODEV_PIPEWIRE_DEFAULT "pipewire:default" // list name of the native PipeWire device
#define AUDIODEV_PIPEWIRE_ID 0x50570001u             // first id word of a PipeWire list entry

// One device with its ring; device and ring handles both point to a slot.
struct AudioDevSlot {
    std::atomic<int> kind;         // AUDIODEV_KIND_*; FREE = slot unused
    int direction;
    int has_ring;                  // create_ring done
    int card_index;                // PortAudio device index
    void *stream;                  // PortAudio stream while the ring exists
    int rate, channels, frame_bytes;
    int ring_size;                 // bytes
    int block_bytes;               // bytes the device moves per step (the play gap)
    std::atomic<uint64_t> device_bytes; // output: bytes fetched; input: bytes delivered
    std::atomic<int> running;
    std::atomic<uint32_t> underruns, overruns; // status flags of the sound system's callbacks
    std::atomic<int> finished;     // the stream's finished callback came
    void *native;                  // PipeWire stream and its loop (audio_pipewire.cpp only)
    std::atomic<uint8_t> ring[AUDIODEV_RING_MAX];

    // WAV file device (audio_wavfile.cpp only).
    char path[AUDIODEV_PATH_SIZE];
    int fd;
    int64_t data_offset;           // input: first sample byte in the file
    int64_t data_bytes;            // input: sample bytes in the file; output: written so far
    int64_t file_pos;              // input: next byte to read, relative to data_offset
    std::atomic<uint32_t> file_errors; // failed writes or reads
    std::atomic<int> thread_stop;  // asks the device-clock thread to end
    int thread_started;
    pthread_t thread;              // the device clock: moves one block per 5 ms
};

// Ring helpers for the device threads: copy between the ring (at a byte
// offset, wrapping) and a plain buffer. Never block or allocate.
void AudioDev_RingToBuffer(AudioDevSlot *s, uint64_t pos, uint8_t *dst, int n);
void AudioDev_BufferToRing(AudioDevSlot *s, uint64_t pos, const uint8_t *src, int n);

// PipeWire back-end entry points used by the platform dispatch (stubs that
// list nothing when the program was built without PipeWire's headers).
// Enumerate reports the native devices of one direction after the others;
// returns how many. Never loads the library.
int AudioPw_Enumerate(int direction, AudioDevEnumFn fn, void *user);
int32_t AudioPw_Create(AudioDevSlot *s, char *detail, size_t detail_size);
// The stream for the slot's ring, asking the server for a quantum from
// latency_ms (0 = the default of the program's streams).
int32_t AudioPw_CreateRing(AudioDevSlot *s, int latency_ms);
int32_t AudioPw_Start(AudioDevSlot *s);
int32_t AudioPw_Stop(AudioDevSlot *s);
void AudioPw_ReleaseRing(AudioDevSlot *s); // the stream; the device stays
void AudioPw_Release(AudioDevSlot *s);
// The graph's clock as one stream saw it (data thread).
struct AudioPwClock {
    uint64_t next_tick; // where the next cycle should start; 0 = not known
    uint32_t clock_id;  // the driver whose clock that is
};
// One cycle at position for duration on driver clock_id: 1 when cycles were
// skipped since the last one (an xrun), 0 otherwise.
int AudioPw_ClockGap(AudioPwClock *c, uint32_t clock_id, uint64_t position, uint64_t duration, int freewheel);
// The graph quantum in frames asked for a suggested latency (ms) at rate.
int AudioPw_QuantumFrames(int latency_ms, int rate);

// WAV back-end entry points used by the platform dispatch.
int32_t AudioWav_Create(AudioDevSlot *s, int direction, const char *path, char *detail, size_t detail_size);
int32_t AudioWav_CreateRing(AudioDevSlot *s);
int32_t AudioWav_Start(AudioDevSlot *s);
int32_t AudioWav_Stop(AudioDevSlot *s);
void AudioWav_Release(AudioDevSlot *s);
