// The keyer configuration record: ports, key type, signal assignments, TX
// delay and hang time, the six memory texts and the window geometry. The
// settings module (app/) loads and saves it; the keyer thread reads the words
// while the window may change them, so the words are atomics. The memory texts
// are written only by the user-interface thread.
#pragma once
#include <atomic>
#include <cstdint>

#define KEYER_DEVICE_SIZE 255   // serial device names: at most 254 characters
#define KEYER_MEMORY_COUNT 6
#define KEYER_MEMORY_SIZE 512   // a memory text: at most 510 characters
#define KEYER_MEMORY_MAX 510
#define KEYER_WINDOW_WIDTH 600  // the window's design size
#define KEYER_WINDOW_HEIGHT 419

struct KeyerConfig {
    std::atomic<int32_t> ComPort_IN{-1};
    std::atomic<int32_t> RadioControlAndKeyingPort{-1};
    char KeyerPortDevice[KEYER_DEVICE_SIZE]; // e.g. /dev/ttyUSB0 or sim:PATH; empty: /dev/ttyS<n-1>
    char RadioPortDevice[KEYER_DEVICE_SIZE];
    std::atomic<int32_t> RadioControlBaudrate{115200};
    std::atomic<int32_t> RadioCIVAddress{0x94};
    std::atomic<int32_t> MorseKeyType{2};
    std::atomic<int32_t> DotInputSignal{-5};
    std::atomic<int32_t> DashInputSignal{-4};
    std::atomic<int32_t> TestInputSignal{-3};
    std::atomic<int32_t> KeySupplySignal{1};
    std::atomic<int32_t> SidetoneOnTXD{480};
    std::atomic<int32_t> CwKeyingSignal{8};
    std::atomic<int32_t> PTTControlSignal{9};
    std::atomic<int32_t> TxDelayTime_ms{25};
    std::atomic<int32_t> TxHangTime_ms{500};
    std::atomic<int32_t> TxTimeout_s{10};   // a remote key held down longer is released (logged)
    std::atomic<int32_t> CwViaShiftAndControlKey{1};
    char Memory[KEYER_MEMORY_COUNT][KEYER_MEMORY_SIZE];
    std::atomic<int32_t> Left{50}, Top{100}, Width{KEYER_WINDOW_WIDTH}, Height{KEYER_WINDOW_HEIGHT};
    std::atomic<int32_t> TRXOptions{0};
    std::atomic<int32_t> AdaptiveDecoder{0}; // 1: the decoder adapts to the sender's speed (cw_decoder.h), 0: fixed speed
    // Sending text: element shape, speed keys, tune limit, contest serial number.
    std::atomic<int32_t> Weight{50};        // mark share of a dot and its gap, 25..75 % (50: 1:1)
    std::atomic<int32_t> FarnsworthWpm{0};  // character speed above the speed (0 or not above: off)
    std::atomic<int32_t> SpeedStep{2};      // wpm per Page Up / Page Down
    std::atomic<int32_t> TuneLimit_s{10};   // a tune carrier ends after this many seconds
    std::atomic<int32_t> SerialNumber{1};   // the next contest number a memory sends
    std::atomic<int32_t> CutNumbers{0};     // 1: serial numbers with 9 as N and 0 as T
};

enum { MORSE_KEY_NONE = 0, MORSE_KEY_STRAIGHT = 1, MORSE_KEY_IAMBIC_B = 2, MORSE_KEY_IAMBIC_A = 3 };

extern KeyerConfig g_KeyerConfig;
