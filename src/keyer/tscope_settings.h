// Persistent timing-scope settings (section "Keyer%d"). The keyer tick reads
// them while recording; the user-interface thread writes them.
#pragma once
#include <atomic>

struct TScopeSettings {
    std::atomic<int> Channel4Source{0};  // 0 PTT, 1 test input, 2 network trouble, 3 keying FIFO usage
    std::atomic<int> TScopeChannels{63}; // visible channels, one bit each
    std::atomic<int> TScopeTrigger{0};   // bit 0 free run
};

extern TScopeSettings g_TScopeSettings;
