// Entry point: dalvenor [--headless] [--config DIR] [/debug | --debug]
#include <cstdio>
#include <cstring>

#include "app/frame.h"
#include "ui/window_main.h"

static void Usage()
{
    fprintf(stderr, "usage: dalvenor [--headless] [--config DIR] [/debug | --debug]\n");
}

int main(int argc, char **argv)
{
    FrameOptions opt;
    opt.headless = 0; // the window, unless --headless or no display
    // The command line as one text (the run-log switch is evaluated on it).
    size_t used = 0;
    for (int i = 0; i < argc && used < sizeof opt.commandLine - 1; ++i) {
        const char *a = argv[i];
        int quote = strchr(a, ' ') != nullptr;
        int n = snprintf(opt.commandLine + used, sizeof opt.commandLine - used, "%s%s%s%s", i ? " " : "",
                         quote ? "\"" : "", a, quote ? "\"" : "");
        if (n < 0)
            break;
        used += (size_t)n;
        if (used >= sizeof opt.commandLine)
            used = sizeof opt.commandLine - 1;
    }
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--headless") == 0) {
            opt.headless = 1;
        } else if (strcmp(a, "--config") == 0) {
            if (i + 1 >= argc) {
                Usage();
                return 2;
            }
            opt.configDir = argv[++i];
        } else if (strcmp(a, "--debug") == 0 || a[0] == '/' || a[0] == '\\') {
            // run-log switches ("/debug"); evaluated on the whole command line
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            Usage();
            return 0;
        } else {
            fprintf(stderr, "dalvenor: unknown argument '%s'\n", a);
            Usage();
            return 2;
        }
    }
    if (!opt.headless) {
        if (Window_DisplayAvailable())
            return Window_Run(argc, argv, opt);
        printf("No display (DISPLAY and WAYLAND_DISPLAY are not set): running headless.\n");
        opt.headless = 1;
    }
    return Frame_RunHeadless(opt);
}
