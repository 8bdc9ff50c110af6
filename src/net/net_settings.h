// Persistent network settings (sections "Network%d", "Network%dClient",
// "Network%dServer"). Written by the user-interface thread; the network thread
// reads the words (atomics) and reads the texts only while it is stopped or at
// (re)connection, when the user-interface thread does not change them.
#pragma once
#include <atomic>

#define NET_TEXT_SIZE 80         // client texts: at most 79 characters
#define NET_ACCEPT_USERS_SIZE 255 // accepted-users list: at most 254 characters
#define NET_PWD_SIZE 20          // administrator password: at most 19 characters

enum { NET_OFF = 0, NET_CLIENT = 1, NET_SERVER = 2 };

struct NetSettings {
    std::atomic<int> Functionality{NET_OFF};
    std::atomic<int> DiagnosticFlags{0};
    char RemoteServerIP[NET_TEXT_SIZE];
    char UserName[NET_TEXT_SIZE];
    char Callsign[NET_TEXT_SIZE];
    std::atomic<int> ListeningPort{7355};
    char AcceptUsers[NET_ACCEPT_USERS_SIZE];
    char Pwd[NET_PWD_SIZE]; // clear text in memory only; protected in the file
    std::atomic<int> HttpOptions{3};
    std::atomic<int> Latency_ms{250};
    std::atomic<int> LatencyMax_ms{1000}; // the adaptive keying latency grows up to this
};

extern NetSettings g_NetSettings;
