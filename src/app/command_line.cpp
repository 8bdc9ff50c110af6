// Command-line options; see command_line.h.
#include "app/command_line.h"

#include <cstdlib>
#include <cstring>

#define DECODE_PITCH_MIN 200  // the passband the audio decoder looks at
#define DECODE_PITCH_MAX 3000

#ifndef DALVENOR_VERSION
// Fallback used when the build does not define the macro itself, for instance with a -D option.
#define DALVENOR_VERSION "0.1"
#endif

const char *CommandLine_Version() { return DALVENOR_VERSION; }

// The command line as one text, for the run-log switch ("/debug" evaluated
// after the program path; arguments with blanks in quotes).
static void JoinCommandLine(int argc, char **argv, FrameOptions *opt)
{
    // Counts the characters written so far, without the closing NUL, and is also the offset where
    // the next argument is appended.
    size_t used = 0;
    opt->commandLine[0] = '\0';
    for (int i = 0; i < argc && used < sizeof opt->commandLine - 1; ++i) {
        const char *a = argv[i];
        int quote = strchr(a, ' ') != nullptr;
        // The blank goes in front of each argument but the first, so the arguments dalvenor,
        // --config and "/my dir" become: dalvenor --config "/my dir". snprintf cuts and terminates
        // an argument that does not fit, yet returns its full length.
        int n = snprintf(opt->commandLine + used, sizeof opt->commandLine - used, "%s%s%s%s", i ? " " : "",
                         quote ? "\"" : "", a, quote ? "\"" : "");
        if (n < 0)
            break;
        used += (size_t)n;
        // Without this clamp the next size calculation would wrap below zero. With a 255-byte
        // buffer, 250 used and 7 more wanted gives 257, which becomes 254; the loop condition then
        // stops the join.
        if (used >= sizeof opt->commandLine)
            used = sizeof opt->commandLine - 1;
    }
}

CommandLineAction CommandLine_Parse(int argc, char **argv, FrameOptions *opt, char *error, size_t error_size)
{
    JoinCommandLine(argc, argv, opt);
    CommandLineAction action = CMDLINE_RUN;
    error[0] = '\0';
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--headless") == 0) {
            opt->headless = 1;
        } else if (strcmp(a, "--config") == 0 || strncmp(a, "--config=", 9) == 0) {
            const char *dir = a[8] == '=' ? a + 9 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!dir || !*dir) {
                snprintf(error, error_size, "--config needs a folder: --config DIR");
                return CMDLINE_ERROR;
            }
            opt->configDir = dir;
        } else if (strcmp(a, "--debug") == 0 || a[0] == '/' || a[0] == '\\') {
            // run-log switches ("/debug"); evaluated on the whole command line
        } else if (strcmp(a, "--decode-audio") == 0) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                snprintf(error, error_size, "--decode-audio needs a file: --decode-audio FILE.wav");
                return CMDLINE_ERROR;
            }
            opt->decodeAudio = argv[++i];
            action = CMDLINE_DECODE_AUDIO;
        } else if (strcmp(a, "--pitch") == 0) {
            char *end = nullptr;
            long hz = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || end == argv[i + 1] || *end || hz < DECODE_PITCH_MIN || hz > DECODE_PITCH_MAX) {
                snprintf(error, error_size, "--pitch needs a pitch in Hz from %d to %d", DECODE_PITCH_MIN,
                         DECODE_PITCH_MAX);
                return CMDLINE_ERROR;
            }
            opt->decodePitch = (int)hz;
            ++i;
        } else if (strcmp(a, "--print-config") == 0) {
            action = CMDLINE_PRINT_CONFIG;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            return CMDLINE_HELP;
        } else if (strcmp(a, "--version") == 0 || strcmp(a, "-V") == 0) {
            return CMDLINE_VERSION;
        } else {
            snprintf(error, error_size, "unknown argument '%s'", a);
            return CMDLINE_ERROR;
        }
    }
    if (opt->decodePitch && action != CMDLINE_DECODE_AUDIO) {
        snprintf(error, error_size, "--pitch goes with --decode-audio FILE.wav");
        return CMDLINE_ERROR;
    }
    return action;
}

void CommandLine_PrintUsage(FILE *out)
{
    fprintf(out, "usage: dalvenor [--headless] [--config DIR] [/debug | --debug]\n"
                 "       dalvenor --print-config [--config DIR] | --help | --version\n"
                 "       dalvenor --decode-audio FILE.wav [--pitch HZ]\n");
}

void CommandLine_PrintHelp(FILE *out)
{
    CommandLine_PrintUsage(out);
    fprintf(out,
            "\n"
            "Dalvenor: an electronic Morse keyer that also keys a remote transmitter over TCP.\n"
            "\n"
            "Options:\n"
            "  --headless       run without a window (the radio-site server). Commands typed\n"
            "                   on standard input: F1 .. F6 send a memory text, ESC pauses\n"
            "                   transmission, RESUME ends the pause. Ctrl-C or SIGTERM stops\n"
            "                   in order and saves the settings if they changed.\n"
            "  --config DIR     keep the settings file, the password key, the instance locks\n"
            "                   and the run log in DIR. DIR is created when its parent folder\n"
            "                   exists; a missing parent is an error (a typing mistake).\n"
            "  /debug, --debug  write a run log, debug_run_log.txt in the data folder.\n"
            "  --print-config   print the settings this instance would use, every key with\n"
            "                   its value, as INI text, and exit. Changes nothing on disk.\n"
            "  --decode-audio FILE.wav\n"
            "                   print the Morse read in a recording (16-bit PCM WAV, mono,\n"
            "                   8000 Hz or more), one line per signal: '650 Hz: CQ DE ...';\n"
            "                   nothing when it holds no signal. Needs no settings, display\n"
            "                   or audio device.\n"
            "  --pitch HZ       with --decode-audio: read only the signal at this pitch\n"
            "                   (200 to 3000 Hz), e.g. one beside a stronger one.\n"
            "  --help, -h       this text.\n"
            "  --version, -V    the program version.\n"
            "\n"
            "Files (all in DIR with --config DIR):\n"
            "  Dalvenor.ini     settings, in $XDG_CONFIG_HOME/Dalvenor/ (else ~/.config/Dalvenor/);\n"
            "                   plain INI text, one set of sections per instance ([Keyer1], ...)\n"
            "  Dalvenor.key     key of the sealed passwords and log-in secrets (mode 0600),\n"
            "                   beside the settings\n"
            "  Dalvenor0.lock .. Dalvenor2.lock\n"
            "                   instance slots beside the settings: up to three copies run at\n"
            "                   once, each with its own sections; a fourth is refused\n"
            "  debug_run_log.txt\n"
            "                   run log (with /debug), in $XDG_STATE_HOME/Dalvenor/\n"
            "                   (else ~/.local/state/Dalvenor/)\n"
            "\n"
            "Exit status: 0 done, 1 settings folder unusable, 2 bad arguments or a\n"
            "recording that cannot be read,\n"
            "3 three copies already run.\n"
            "First steps: README.md, section \"First start\".\n");
}

// __DATE__ is the day this source was compiled, so a partial rebuild that skips it keeps the
// earlier date.
void CommandLine_PrintVersion(FILE *out) { fprintf(out, "dalvenor %s (built %s)\n", DALVENOR_VERSION, __DATE__); }
