// The window's entry: the application object, the frame's start-up, the
// refusal box of a fourth copy, the main window and its event loop.
// Main thread only.
#pragma once
#include "app/frame.h"

// 1 when a display is there to open a window on (DISPLAY or WAYLAND_DISPLAY set).
int Window_DisplayAvailable();
// Runs the program with its window; returns the exit status (3 for a refused
// fourth copy, 1 when the settings folder is unusable, else 0).
int Window_Run(int argc, char **argv, const FrameOptions &opt);
// The command line the About box shows.
void MainForm_SetCommandLine(const char *command_line);
