// Drives the settings module the way the program does, for end-to-end tests:
//   dalvenor_settings_tool DIR [--loops N] [--hold-ms MS] [KEY=VALUE ...]
// claims an instance slot in DIR, loads the settings, applies KEY=VALUE,
// saves (always, N times), prints "instance <n>" and "get KEY=VALUE" lines for
// each key named, keeps the slot for MS milliseconds, and exits.
// Exit status 3 when no slot is free, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/frame.h"
#include "app/settings.h"
#include "util/debuglog.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [--loops N] [--hold-ms MS] [KEY=VALUE ...]\n", argv[0]);
        return 2;
    }
    char err[256];
    if (!Settings_SetFolders(argv[1], err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 2;
    }
    UTL_Init();
    if (InstanceIndex < 0 || InstanceIndex > 2)
        return 3;
    int loops = 1, holdMs = 0;
    LoadSettings();
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--loops") == 0 && i + 1 < argc) {
            loops = atoi(argv[++i]);
            continue;
        }
        if (strcmp(argv[i], "--hold-ms") == 0 && i + 1 < argc) {
            holdMs = atoi(argv[++i]);
            continue;
        }
        char key[64];
        const char *eq = strchr(argv[i], '=');
        size_t n = eq ? (size_t)(eq - argv[i]) : strlen(argv[i]);
        if (n >= sizeof key)
            return 2;
        memcpy(key, argv[i], n);
        key[n] = '\0';
        if (eq && !Settings_SetByName(key, eq + 1)) {
            fprintf(stderr, "unknown key %s\n", key);
            return 2;
        }
    }
    printf("instance %d\n", InstanceIndex.load() + 1);
    int saved = 1;
    for (int i = 0; i < loops && saved; ++i)
        saved = SaveSettings();
    for (int i = 2; i < argc; ++i) {
        char key[64], value[600];
        const char *eq = strchr(argv[i], '=');
        if (argv[i][0] == '-' ) {
            ++i;
            continue;
        }
        size_t n = eq ? (size_t)(eq - argv[i]) : strlen(argv[i]);
        memcpy(key, argv[i], n);
        key[n] = '\0';
        if (Settings_GetByName(key, value, sizeof value))
            printf("get %s=%s\n", key, value);
    }
    char text[DEBUGLOG_ENTRY_SIZE];
    int flags;
    while (DebugLog_Take(text, &flags))
        printf("%s: %s\n", DebugLog_CategoryWord(flags), text);
    fflush(stdout);
    if (!saved)
        return 1;
    if (holdMs > 0)
        usleep((useconds_t)holdMs * 1000);
    UTL_Exit();
    return 0;
}
