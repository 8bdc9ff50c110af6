// Colour schemes; see colour_scheme.h.
#include "display/colour_scheme.h"

// Turns a scheme number into concrete colours. ColourScheme_Fill writes a whole ColourSet, from
// constants for the dark scheme or partly from the desktop palette, while
// ColourScheme_MessageColours works from its arguments alone and never reads a ColourSet. The
// global set holds no valid colours until it has been passed to ColourScheme_Fill, and it keeps
// copies, so a changed scheme or palette shows only after another fill.
ColourSet g_ColourSet;

void ColourScheme_Fill(ColourSet *s, int scheme, const QPalette &system)
{
    // Any number other than the dark one is stored as the default, so 7 becomes 0 and readers meet
    // just two values.
    s->scheme = scheme == COLOUR_SCHEME_DARK ? COLOUR_SCHEME_DARK : COLOUR_SCHEME_DEFAULT;
    if (s->scheme == COLOUR_SCHEME_DARK) {
        s->window = QColor(32, 32, 32);
        s->text = QColor(255, 255, 255);
        s->edit = QColor(0, 0, 0);
        s->buttonText = QColor(64, 64, 128);
        s->link = QColor(166, 202, 240);
        s->menuBar = QColor(64, 64, 64);
        s->menuHighlight = QColor(64, 64, 192);
        s->menuText = QColor(224, 224, 224);
        s->decoderText = QColor(224, 224, 224);
        s->decoderBack = QColor(0, 0, 128);
        return;
    }
    s->window = system.color(QPalette::Button);
    s->text = system.color(QPalette::WindowText);
    s->edit = system.color(QPalette::Base);
    s->buttonText = s->text;
    s->link = QColor(0, 0, 255);
    s->menuBar = QColor(240, 240, 240);
    s->menuHighlight = QColor(128, 128, 192);
    s->menuText = QColor(0, 0, 0);
    s->decoderText = QColor(0, 0, 0);
    s->decoderBack = QColor(192, 192, 255);
}

void ColourScheme_MessageColours(int category, int scheme, QColor *background, QColor *text)
{
    *text = QColor(0, 0, 0);
    // Bits above the low byte are dropped: 0x110 selects case 16. The values are compared whole,
    // not bit by bit, so 6 (2 and 4 together) takes the default colours.
    switch (category & 0xFF) {
    case 2: *background = QColor(255, 255, 192); break;
    case 4: *background = QColor(192, 255, 192); break;
    case 8: *background = QColor(255, 255, 0); break;
    case 16:
        *background = QColor(255, 0, 0);
        *text = QColor(255, 255, 255);
        break;
    case 32: *background = QColor(255, 0, 255); break;
    default:
        if (scheme == COLOUR_SCHEME_DARK) {
            *background = QColor(32, 32, 32);
            *text = QColor(255, 255, 255);
        } else {
            *background = QColor(255, 255, 255);
        }
        break;
    }
}
