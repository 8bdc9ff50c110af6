// Drawing of the timing scope's recording into a QImage (Format_RGB32): one
// lane per digital channel (dash, dot, keying, channel 4; top lane first),
// the two audio envelopes across the whole picture, the decoded characters
// with brackets, dot marks at the edges, the measuring lines with "dt=" and
// dots, and the position line of the newest sample.
//
// User-interface thread only. It reads the recording without a lock while the
// keyer thread writes it (see keyer/timing_scope.h); nothing here allocates
// per sample, and a picture costs at most 1024 points per trace.
#pragma once
#include <QImage>

#include "keyer/timing_scope.h"

// Draws the whole picture into image (its size decides the layout; an image
// smaller than 16 x 20 pixels is only cleared). channels: TScopeChannels bits;
// dot_ms: the dot length for the dot marks and the "dots" of the measuring
// lines (0: neither); ch4_source: Channel4Source, for the fourth lane's name.
// Every lane shown carries its name, the bottom edge a time axis in ms and
// dots, and no text is cut by an edge.
void TimingScope_Draw(const TimingScope *s, QImage *image, int channels, int dot_ms, int ch4_source = 0);

// The name on a lane: 0 dash, 1 dot, 2 keying, 3 channel 4 (by ch4_source),
// 4 audio input, 5 audio output.
const char *TimingScope_LaneName(int lane, int ch4_source);

// The time-axis step in milliseconds for a picture of width pixels whose
// labels are label_width pixels wide at most (labels half a label apart).
int TimingScope_AxisStep(int width, int label_width);

// The three texts shown when all channels are off.
extern const char *const kTimingScopeOffHint[3];
