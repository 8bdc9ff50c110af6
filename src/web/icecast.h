// Icecast source: pushes the station's Ogg/Vorbis stream to an Icecast 2
// server (HTTP PUT source protocol, Content-Type application/ogg), so that
// many listeners connect there instead of taking the station's three slots.
// Optional: without a URL nothing runs.
//
// Threads: Icecast_Start/Stop run on the user-interface thread with the
// network start and stop; neither waits for the source thread. Icecast_Feed runs on the server thread after each
// encoding step: it copies the new pages into a single-producer ring and
// never blocks; when the ring is full the pages are dropped and counted. The
// source's own thread connects, sends the request, the header pages and then
// whatever the ring holds, and reconnects with a back-off (1, 2, 4 s) when
// the Icecast server goes away. Each state change is logged; the counters
// and the state text are atomics or published texts for the report.
#pragma once
#include <atomic>
#include <cstdint>

struct VorbisStream;

#define ICECAST_URL_SIZE 160    // "http://host:port/mount"
#define ICECAST_PWD_SIZE 64     // source password (protected in the settings file)
#define ICECAST_NAME_SIZE 64    // stream name shown by Icecast
#define ICECAST_RING_SIZE (256 * 1024) // about a minute of pages at 30 kbit/s
#define ICECAST_BACKOFF_MAX_MS 4000    // a restarted Icecast server is found again within 5 s

// Persistent settings ("Network%dServer": IcecastUrl, IcecastPwd, IcecastName).
// Written by the user-interface thread while the network is stopped.
struct IcecastSettings {
    char IcecastUrl[ICECAST_URL_SIZE];
    char IcecastPwd[ICECAST_PWD_SIZE];
    char IcecastName[ICECAST_NAME_SIZE];
};
extern IcecastSettings g_IcecastSettings;

enum { ICECAST_OFF = 0, ICECAST_CONNECTING = 1, ICECAST_STREAMING = 2, ICECAST_WAITING = 3 };

// "http://host[:port]/mount" -> host, port (8000 without one), mount ("/..."):
// 1, or 0 for anything else.
int Icecast_ParseUrl(const char *url, char *host, int host_size, int *port, char *mount, int mount_size);

// Starts the source thread when a URL is set, with the stream's header pages
// (copied); 1 when it runs. Stops a running one first.
int Icecast_Start(const uint8_t *headers, int header_length, uint32_t first_page);
// Tells the running source to stop and returns at once: its thread may be
// in a name look-up that nothing cuts short, and ends by itself after it.
void Icecast_Stop();
// Source threads not yet ended (the running one and stopped ones).
int Icecast_Running();
// The host name look-up of the source threads (NetSock_ResolveIPv4 unless
// set; null sets it back): 0 and the address, or a negative code.
typedef int (*IcecastResolver)(const char *host, uint8_t ip[4]);
void Icecast_SetResolver(IcecastResolver resolver);
// Server thread: the pages produced since the last call go to the ring.
void Icecast_Feed(VorbisStream *vs);

// Report (any thread).
int Icecast_State();
const char *Icecast_StateText(int state);
// "Icecast source: <state> <host:port/mount>, <n> connects, <n> pages sent, <n> dropped"
// (nothing written, 0 returned, when no URL is set).
int Icecast_ReportLine(char *out, int size);
uint32_t Icecast_PagesSent();
uint32_t Icecast_PagesDropped();
uint32_t Icecast_Connects();
