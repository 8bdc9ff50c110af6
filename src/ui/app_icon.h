// The program's icon, drawn by the program itself: a dot and a dash of Morse
// under a radio wave on a dark blue tile. Used for the window and, as the
// bytes of an .ico file, for the web server's /favicon.ico.
// User-interface thread only (QPainter on images).
#pragma once
#include <QIcon>
#include <QImage>
#include <cstdint>

#define APP_ICON_FAVICON_MAX 8192 // bytes of the favicon file at most
#define APP_ICON_FAVICON_PX 32    // the favicon's width and height

// The icon drawn at size x size pixels (ARGB, transparent corners).
QImage AppIcon_Draw(int size);
// The window icon with the common desktop sizes.
QIcon AppIcon_Icon();
// The .ico file (one 32 x 32 PNG image) into buffer; returns its length, or 0
// when it does not fit into size bytes.
int AppIcon_IcoFile(uint8_t *buffer, int size);
