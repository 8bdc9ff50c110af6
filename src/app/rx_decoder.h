// Live decoding of the receiver audio: a worker thread of its own
// ("rx-decoder") runs the audio CW decoder (keyer/audio_cw_decoder.h) over the
// 8 kHz stream the operator hears: the network audio (NetworkFifo) at a desk
// that receives the server's audio, else the capture (InputFifo) of the
// station's own receiver. It reads with read indices of its own, so the
// sidetone, the playback and the network take nothing from it and never
// wait for it; it wakes every 20 ms at normal priority.
// Threads: RxDecoder_Tick, RxDecoder_Stop and RxDecoder_PrintLines on the
// user-interface thread; RxDecoder_Decoder's published words from any thread.
#pragma once
#include <cstdio>

struct AudioCwDecoder;

#define RXDEC_PERIOD_MS 20       // the thread's wake-up: 160 samples a pass
#define RXDEC_NETWORK_QUIET_MS 1000 // network audio silent this long: the capture is read again
#define RXDEC_LINE 72            // a printed line is cut at this many characters

// Every 100 ms: starts the thread while the setting AudioDecoder is on and
// the DSP thread runs, stops it otherwise.
void RxDecoder_Tick();
// Stops the thread (at the program's end).
void RxDecoder_Stop();
// 1 while the thread runs.
int RxDecoder_Running();
// The decoder whose channels (Active, Pitch_cHz, Level_dB, Text) the display
// reads; the same record for the program's life, without channels while the
// thread does not run.
const AudioCwDecoder *RxDecoder_Decoder();
// Headless: prints "rx-audio: <pitch> Hz: <words>" for each signal once a
// line is complete (a pause after its words, or RXDEC_LINE characters).
void RxDecoder_PrintLines(FILE *out);
