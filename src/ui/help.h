// Help links and browser launch: the table of manual topics, the choice
// between the local manual folder and the online manual, the start of the
// user's web browser with the last command line kept for the About box, file
// URLs, and the link to the server's own pages.
//
// Global state (manual base, browser command, failure flags, last command
// line) belongs to the user-interface thread; nothing here is thread-safe.
// The browser is started without a shell: the URL is one argument of the
// program, never part of a command text that something parses again.
#pragma once

#define HELP_FILE_SIZE 81        // manual file name: 80 characters
#define HELP_ANCHOR_SIZE 83      // anchor: 82 characters
#define HELP_BASE_SIZE 501       // manual base (folder or address): 500 characters
#define BROWSER_URL_SIZE 800     // a URL with its anchor
#define BROWSER_COMMAND_SIZE 512 // the browser command
#define BROWSER_LAST_SIZE 1024   // the last command line tried: 1023 characters
#define HELP_SERVER_URL_SIZE 256 // the server-pages link

struct HelpTopic {
    int topic;                 // ends the table when 0 or less
    const char *file;
    const char *anchor;        // "" for none
};

extern const HelpTopic HelpTopicTable[];

// Once at start-up. The local folder becomes the base when it is a directory,
// else the web address; a base without a trailing "/" or "\" gets "/".
// have_window: a window exists (the fall-back "open" of the desktop may be asked).
void Help_Init(int have_window, const char *local_folder, const char *web_address, const HelpTopic *table);
const char *Help_Base();
// Opens the topic's manual page at its anchor. Returns 1 if a browser was started;
// 0 for an unknown topic, a missing table or no browser (silently).
int Help_ShowTopic(int topic);

// target: URL or file path (file_flag 1 turns it into a file URL); anchor is
// appended after "#" when its first character is above the blank. Returns 1
// when a browser was started.
int Browser_Open(const char *target, const char *anchor, int file_flag);
// The file URL of a path into out (BROWSER_URL_SIZE bytes, cut and terminated).
void Browser_FileUrl(const char *path, char *out, int size);
// The last command line tried ("" before the first use).
const char *Browser_LastCommand();
// Forgets the browser found and the failure flags (tests; a changed $BROWSER).
void Browser_Reset();

// The server-pages link for the current network role into out
// (HELP_SERVER_URL_SIZE bytes). Returns 0 (out empty) when the network is off.
int Help_ServerPagesUrl(char *out, int size);
// "Open 'Server Pages' in a web browser": builds the link and opens it; a
// failure logs "Failed to open '%s'". Nothing happens with the network off.
void Help_OpenServerPages();
// The listening page (/Listen.htm: the receiver through a WebSocket, without
// the seconds a browser buffers an Ogg stream) with the same address and query.
int Help_ListenPageUrl(char *out, int size);
void Help_OpenListenPage();
