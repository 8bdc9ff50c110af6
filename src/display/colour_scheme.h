// Colour schemes: 0 "Default (desktop colours)" follows the desktop's
// palette, 1 "Dark" puts fixed colours on every control. The colour set is
// filled by ColourScheme_Fill and read by whatever draws with the scheme's
// colours (menu bar, status indicator, 'Debug' history, decoder output).
// QtGui only; user-interface thread only.
#pragma once
#include <QColor>
#include <QPalette>

enum { COLOUR_SCHEME_DEFAULT = 0, COLOUR_SCHEME_DARK = 1 };

struct ColourSet {
    int scheme;           // 1 dark, anything else the default colours
    QColor window;        // forms, labels, check boxes
    QColor text;          // font of forms and most controls
    QColor edit;          // panels, group boxes, lists, combo boxes, edit and rich-text fields
    QColor buttonText;    // buttons with a picture
    QColor link;          // labels with a click handler (help links)
    QColor menuBar;       // top-level menu items, status indicator when not on air
    QColor menuHighlight; // selected top-level menu item
    QColor menuText;      // captions of the top-level items and of the status indicator
    QColor decoderText;   // Morse decoder output on the 'Debug' tab
    QColor decoderBack;
};

extern ColourSet g_ColourSet;

// Fills set for scheme; the default scheme takes window, text and edit from
// system (the desktop palette), so it follows the user's desktop colours.
void ColourScheme_Fill(ColourSet *set, int scheme, const QPalette &system);

// Colours of a message line on the 'Debug' tab by its category (low byte of
// the flags): 2 light yellow, 4 light green, 8 yellow, 16 red with white
// text, 32 magenta, anything else white (dark scheme: 32, 32, 32 with white text).
void ColourScheme_MessageColours(int category, int scheme, QColor *background, QColor *text);
