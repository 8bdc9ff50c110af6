// Persistent audio settings (section "Keyer%d" of the settings file).
// Written by the user-interface thread (settings load, the Audio tab); the DSP
// thread reads the gains and the sidetone values, which are single words.
#pragma once
#include <atomic>

#define AUDIO_DEVICE_NAME_SIZE 255 // device names: at most 254 characters
#define AUDIO_LATENCY_DEFAULT_MS 10 // the stream latency asked of the sound system (0 = the device's own default)
#define AUDIO_LATENCY_MAX_MS 200   // more would make the sidetone useless

struct AudioSettings {
    char AudioInputDevice[AUDIO_DEVICE_NAME_SIZE];  // "None" = no capture
    char AudioOutputDevice[AUDIO_DEVICE_NAME_SIZE]; // empty = none found
    std::atomic<int> AudioSidetone_Hz{650};   // 0 = no audio sidetone
    std::atomic<int> SidetoneRiseTime_ms{4};  // 0 = hard keyed
    std::atomic<int> SidetoneGain_dB{0};      // -20..+20
    std::atomic<int> AudioInGain_dB{0};
    std::atomic<int> AudioOutGain_dB{0};
    std::atomic<int> NetworkTonesGain_dB{0};
    std::atomic<int> AudioFlags{1};           // bit 0 allow network audio, bit 4 test tone
    std::atomic<int> AudioDecoder{1};         // 1: the CW of the receiver audio is decoded
    std::atomic<int> AudioDecoderSensitivity{1}; // 0 low (strong signals only), 1 normal, 2 high
    std::atomic<int> AudioLatency_ms{AUDIO_LATENCY_DEFAULT_MS}; // suggested device latency, 0 = the device's own
};

#define AUDIO_FLAG_ALLOW_NETWORK 0x01
#define AUDIO_FLAG_TEST_TONE 0x10

extern AudioSettings g_AudioSettings;

// The one rule for the receiver's audio leaving the site, whatever carries
// it (CwNet clients, web listeners over Ogg or WebSocket, an Icecast server):
// the operator's "allow 'Network audio'". While it is off, what is captured
// meanwhile is never sent, not even later.
inline bool Audio_MayLeaveSite()
{
    return (g_AudioSettings.AudioFlags.load(std::memory_order_relaxed) & AUDIO_FLAG_ALLOW_NETWORK) != 0;
}
