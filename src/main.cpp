// Entry point: dalvenor [--headless] [--config DIR] [/debug | --debug],
// --print-config, --help, --version, --decode-audio (app/command_line.h). Without --headless
// the window opens when a display is there; otherwise the program says so and
// runs headless. A build without the window (DALVENOR_WINDOW=0, no Qt) always
// runs headless, --headless or not.
#include <cstdio>

#include "app/command_line.h"
#include "app/decode_audio.h"
#include "app/frame.h"
#include "app/settings.h"
#if DALVENOR_WINDOW
#include "ui/window_main.h"
#endif

int main(int argc, char **argv)
{
    FrameOptions opt;
    opt.headless = 0; // the window, unless --headless or no display
    char err[COMMAND_LINE_ERROR_SIZE];
    switch (CommandLine_Parse(argc, argv, &opt, err, sizeof err)) {
    case CMDLINE_ERROR:
        fprintf(stderr, "dalvenor: %s\n", err);
        CommandLine_PrintUsage(stderr);
        fprintf(stderr, "'dalvenor --help' lists the options and files.\n");
        return EXIT_STATUS_USAGE;
    case CMDLINE_HELP:
        CommandLine_PrintHelp(stdout);
        return EXIT_STATUS_OK;
    case CMDLINE_VERSION:
        CommandLine_PrintVersion(stdout);
#if !DALVENOR_WINDOW
        printf("Built without the window: always headless.\n");
#endif
        return EXIT_STATUS_OK;
    case CMDLINE_DECODE_AUDIO:
        return DecodeAudio_File(opt.decodeAudio, opt.decodePitch, stdout, stderr);
    case CMDLINE_PRINT_CONFIG:
        Settings_SetReadOnly(1); // printing changes nothing on disk
        return Frame_PrintConfig(opt);
    case CMDLINE_RUN:
        break;
    }
#if DALVENOR_WINDOW
    if (!opt.headless) {
        if (Window_DisplayAvailable())
            return Window_Run(argc, argv, opt);
        printf("No display (DISPLAY and WAYLAND_DISPLAY are not set): running headless.\n");
        opt.headless = 1;
    }
#else
    opt.headless = 1;
#endif
    return Frame_RunHeadless(opt);
}
