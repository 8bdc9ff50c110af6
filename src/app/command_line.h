// The command line of both the window and the headless program:
//   dalvenor [--headless] [--config DIR] [/debug | --debug]
//   dalvenor --print-config [--config DIR]    dalvenor --help    dalvenor --version
//   dalvenor --decode-audio FILE.wav [--pitch HZ]
// CommandLine_Parse fills FrameOptions and says what to do; main() (and the
// window's entry) acts on it. The run-log switch is evaluated later on the
// whole command line text it keeps (opt.commandLine). No side effects.
#pragma once
#include <cstddef>
#include <cstdio>

#include "app/frame.h"

#define COMMAND_LINE_ERROR_SIZE 256

enum CommandLineAction {
    CMDLINE_RUN = 0,          // start the program (window, or headless with --headless)
    CMDLINE_PRINT_CONFIG = 1, // print the effective settings and exit
    CMDLINE_HELP = 2,
    CMDLINE_VERSION = 3,
    CMDLINE_DECODE_AUDIO = 4, // read the CW of a recording (opt.decodeAudio, opt.decodePitch) and exit
    CMDLINE_ERROR = -1,       // error holds the reason; exit with status 2
};

// Exit status of the program.
enum {
    EXIT_STATUS_OK = 0,
    EXIT_STATUS_FOLDER = 1,   // settings folder unusable
    EXIT_STATUS_USAGE = 2,    // bad arguments (or a recording that cannot be read)
    EXIT_STATUS_REFUSED = 3,  // three copies run already
};

// Reads argv (argv[0] is the program). opt keeps pointers into argv.
CommandLineAction CommandLine_Parse(int argc, char **argv, FrameOptions *opt, char *error, size_t error_size);
// The one-line usage, and the full --help text (options, files, exit status).
void CommandLine_PrintUsage(FILE *out);
void CommandLine_PrintHelp(FILE *out);
// "dalvenor <version> (built <date>)".
void CommandLine_PrintVersion(FILE *out);
// The program's version text.
const char *CommandLine_Version();
