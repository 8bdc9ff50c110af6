// Persistent network settings (sections "Network%d", "Network%dClient",
// "Network%dServer"). Written by the user-interface thread; the network thread
// reads the words (atomics). While the network thread runs, the user-interface
// thread changes a text only with NetSettings_SetText and the network thread
// reads one only with NetSettings_CopyText (never half changed); the loading
// of the settings writes them before the thread starts.
#pragma once
#include <atomic>

#define NET_TEXT_SIZE 80         // client texts: at most 79 characters
#define NET_ACCEPT_USERS_SIZE 255 // accepted-users list: at most 254 characters
#define NET_PWD_SIZE 20          // administrator password: at most 19 characters
#define NET_ADDRESS_SIZE 40      // listening address: a dotted IPv4 address, empty = every address
#define NET_SECRET_SIZE 80       // the client's log-in secret: at most 79 characters
#define NET_USER_SECRETS_SIZE 255 // the server's "name:secret" list: at most 254 characters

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
    char ListenAddress[NET_ADDRESS_SIZE]; // server: the local address it listens on ("" every one)
    // Log-in secrets, clear text in memory only, sealed in the file like Pwd:
    // the client's own, and the server's "name:secret" entries (comma separated).
    char LoginSecret[NET_SECRET_SIZE];
    char UserSecrets[NET_USER_SECRETS_SIZE];
};

extern NetSettings g_NetSettings;

// User-interface thread: sets a text field of g_NetSettings (size bytes) to
// text, cut to size - 1 characters.
void NetSettings_SetText(char *field, int size, const char *text);
// Network thread: copies a text field of g_NetSettings (field_size bytes) into
// out (out_size bytes, always terminated); waits out a change under way.
void NetSettings_CopyText(char *out, int out_size, const char *field, int field_size);
