// Persistent rig-control log options (section "RigControl%d"). Written by the
// user-interface thread only.
#pragma once
#include <atomic>

struct RigLogSettings {
    std::atomic<int> RejectMessagesInLog{0};   // bit c: do not log frames of class c
    std::atomic<int> TrafficMonitorOptions{0}; // bit 0 show on 'Debug', bits 2/3 pause rules
};

extern RigLogSettings g_RigLogSettings;
