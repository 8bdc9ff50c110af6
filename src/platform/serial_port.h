// Serial ports: raw 8N1 byte I/O, DTR/RTS outputs and the modem-status inputs.
//
// A device name is either a real port ("/dev/ttyUSB0", "/dev/serial/by-id/...")
// or "sim:PATH", a simulated port that a controller program drives over a
// Unix-domain socket at PATH (see serial_sim.cpp for the line protocol).
// The caller owns the SerialPort record (keep it static: it is about 14 KiB).
// Open and Close may run on any thread while no other thread uses the record;
// every other call is made from one thread at a time (the keyer tick) and is
// built for it: no blocking, no allocation, no locks. The record, error text
// included, is that thread's alone while the port is in use. A zero-filled
// record is a closed port, so Close on it is harmless.
#pragma once
#include <cstdint>
#include <sys/types.h>

#define SERIAL_ERROR_SIZE 256    // error text, terminator included
#define SERIAL_DEVICE_SIZE 256   // device name, terminator included; longer names are refused
#define SERIAL_ERROR_DEVICE_MAX 160 // device name in an error text: longer ones are shortened
                                    // with "..." so that the reason still fits
#define SERIAL_SIM_PREFIX "sim:" // device-name prefix of a simulated port

// Simulated port buffers. The kernel's socket buffer (~200 KiB) comes before
// SERIAL_SIM_OUT_SIZE, so the latter only fills when a controller has stopped
// reading for many seconds; it is then disconnected rather than given a trace
// with holes in it.
#define SERIAL_SIM_OUT_SIZE 8192  // program->controller lines waiting for the socket
#define SERIAL_SIM_LINE_SIZE 1040 // one controller line: "RX " + 512 bytes in hex + slack
#define SERIAL_SIM_RX_SIZE 4096   // bytes from "RX" lines not yet read; more are dropped (overrun)

enum {
    SERIAL_KIND_NONE = 0, // closed
    SERIAL_KIND_REAL = 1, // termios device
    SERIAL_KIND_SIM = 2,  // "sim:PATH"
};

// State of a simulated port; only serial_sim.cpp writes it. The counters are
// there for tests and the diagnostics report.
struct SerialSim {
    int listen_fd;          // listening socket
    int conn_fd;            // the controller, -1 when none
    dev_t sock_dev;         // identity of the socket file we bound, so Close
    ino_t sock_ino;         //   removes ours and not a newer one
    int cts, dsr, dcd, ri;  // input levels set by the controller (0 without one)
    int64_t dtr_time_us;    // CLOCK_MONOTONIC of the last DTR / RTS change
    int64_t rts_time_us;
    int64_t last_accept_ns; // CLOCK_MONOTONIC of the last look for a new controller
    int line_len;           // bytes in `line`
    int line_overlong;      // current line exceeded the buffer: skip to "\n"
    int out_len;            // bytes in `out`
    int rx_head, rx_count;  // ring of received bytes
    uint32_t malformed;     // controller lines ignored
    uint32_t refused;       // second controllers turned away
    uint32_t overflows;     // controllers dropped because they stopped reading
    uint32_t rx_dropped;    // "RX" bytes lost because nobody read them
    uint32_t connects;      // controllers accepted
    uint32_t disconnects;   // controllers that went away (or were dropped)
    char line[SERIAL_SIM_LINE_SIZE];
    char out[SERIAL_SIM_OUT_SIZE];
    uint8_t rx[SERIAL_SIM_RX_SIZE];
};

struct SerialPort {
    int kind;               // SERIAL_KIND_*
    int fd;                 // real port (valid only when kind is REAL)
    int baud;
    int small_buffers;      // keep at most one byte queued for output
    int dtr, rts;           // levels last written
    int lines_available;    // 0 on a device without modem lines (a pseudo-terminal):
                            //   known right after Open, for the caller to report once
    int gone;               // the device vanished (unplugged); calls do nothing
    int64_t tx_busy_until_ns; // small buffers: CLOCK_MONOTONIC when the line has sent what it was given
    int polled;             // SerialPort_Poll services this port every tick ...
    int rx_ready;           // ... and found bytes waiting at its last call
    char device[SERIAL_DEVICE_SIZE];
    char error[SERIAL_ERROR_SIZE]; // empty when all is well; first fault only
    SerialSim sim;
};

// Opens the device with the given baud rate (50..4000000), 8N1, no flow
// control, and sets DTR and RTS to the given levels (1 = asserted) before
// anything else. A record that is still open is closed first. Returns 1, or 0
// with port->error = "Could not open serial port '<device>': <reason>".
int SerialPort_Open(SerialPort *port, const char *device, int baud, int small_buffers,
                    int dtr, int rts);

// Closes the port without touching the lines (switch keying/PTT off first)
// and discards unsent output. A simulated port removes its socket file.
void SerialPort_Close(SerialPort *port);

int SerialPort_IsOpen(const SerialPort *port);

// Drives DTR and RTS (1 = asserted). Only lines that differ from the levels
// last written are changed, all of them when force is set. Returns 1, also on
// a device without modem lines (nothing happens there); 0 on failure, with
// the first failure kept in port->error.
int SerialPort_SetLines(SerialPort *port, int dtr, int rts, int force);

// Reads CTS, DSR, DCD and RI (1 = asserted); each pointer may be null.
// Returns 1; all inputs read 0 on a device without modem lines and on a
// simulated port without controller. Returns 0 (inputs 0) when the read fails.
int SerialPort_GetModemStatus(SerialPort *port, int *cts, int *dsr, int *dcd, int *ri);

// Hands up to n bytes to the port without waiting; returns how many were
// taken (0 when the output is busy). With small_buffers the bytes are paced
// by time at the baud rate (10 bit times each): at most one byte is ever
// ahead of the line, whatever FIFO the UART or a USB adapter has behind the
// kernel's queue, so a sidetone on TXD stops within a byte of key-up.
int SerialPort_Write(SerialPort *port, const uint8_t *data, int n);

// Copies up to max received bytes into data without waiting; returns the count.
int SerialPort_Read(SerialPort *port, uint8_t *data, int max);

// 1 once the device has vanished (USB adapter unplugged, pseudo-terminal
// closed); port->error then says so and every call returns at once, so the
// caller reports the error once and stops using the port.
int SerialPort_IsGone(SerialPort *port);

// Services the port once per tick: a simulated port accepts and reads its
// controller's socket and sends what is queued (the other calls only queue
// and flush); a real port asks once whether it has vanished or has bytes
// waiting, so that IsPresent and an idle Read cost no further system call.
// Same thread as the other calls.
void SerialPort_Poll(SerialPort *port);

// 1 while the port is open and there: a real port that has not vanished, a
// simulated port with its controller connected (without one it is an
// unplugged port). 0 for a closed port.
int SerialPort_IsPresent(SerialPort *port);

// For a port whose user thread stopped answering, called by another thread:
// the device (or socket) is dropped at once, so its last close lowers DTR and
// RTS, while the descriptor numbers stay taken (they then lead to /dev/null),
// so the late thread's calls go nowhere and no other file can be hit. The
// record itself stays that thread's; it closes it when it leaves.
void SerialPort_Abandon(SerialPort *port);

// Back end of the "sim:PATH" ports (serial_sim.cpp); the SerialPort_ calls
// above hand simulated ports to these. Same contracts; Open gets PATH.
// SerialPort_OpenError writes the one open-failure text both back ends use.
void SerialPort_OpenError(SerialPort *port, const char *device, const char *reason);
int SerialSim_Open(SerialPort *port, const char *path);
void SerialSim_Close(SerialPort *port);
int SerialSim_SetLines(SerialPort *port, int dtr, int rts, int force);
int SerialSim_GetModemStatus(SerialPort *port, int *cts, int *dsr, int *dcd, int *ri);
int SerialSim_Write(SerialPort *port, const uint8_t *data, int n);
int SerialSim_Read(SerialPort *port, uint8_t *data, int max);
void SerialSim_Poll(SerialPort *port);
