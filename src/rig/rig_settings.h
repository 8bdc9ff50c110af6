// Persistent rig-control options (section "RigControl%d"): the traffic-log
// options and the rigctld-compatible port for loggers. Written by the
// user-interface thread only.
#pragma once
#include <atomic>

#define RIGCTLD_ADDRESS_SIZE 64   // "a.b.c.d" of the listening address, terminator included
#define RIGCTLD_DEFAULT_PORT 4532 // the port Hamlib clients try first

struct RigLogSettings {
    std::atomic<int> RejectMessagesInLog{0};   // bit c: do not log frames of class c
    std::atomic<int> TrafficMonitorOptions{0}; // bit 0 show on 'Debug', bits 2/3 pause rules
    std::atomic<int> RigctldPort{RIGCTLD_DEFAULT_PORT}; // 0 = no rigctld-compatible port
    char RigctldAddress[RIGCTLD_ADDRESS_SIZE] = "127.0.0.1"; // listening address; "0.0.0.0" = every interface
    std::atomic<int> HoldTuningWhileKeyed{1}; // 1: a new frequency or mode waits for the key-up
};

extern RigLogSettings g_RigLogSettings;
