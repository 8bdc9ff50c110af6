// Speed error at every wpm: the memory sender and the paddle keyer stepped
// on the keyer's 2 ms tick, without a thread, the way the keyer thread steps
// them. A plain program (its own main): for each speed from FROM to TO it
// sends WORDS PARIS words (50 dot lengths each, word space included) with
// the memory sender, and holds the dot paddle, the dash paddle and both
// (a squeeze) in iambic modes B and A for the length of as many words, and
// prints each run's length against the nominal one (1,200,000 / wpm us per
// dot) as a signed error in per cent, plus the worst of each column.
// WORDS is at most 42, what one memory text (255 characters) holds; one
// word shows the error of a single PARIS, where a tick is 0.2 % at 60 wpm.
//
//     build-rel/bench/bench_speed [--from 5] [--to 60] [--words 10]
#include "keyer/morse.h"
#include "keyer/paddle_keyer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kTick_us = 2000;

double Dot_us(int wpm) { return 1200000.0 / wpm; }

// Memory sender: from the first key-down until it is idle (the last word
// space included), against words * 50 dots.
double MemorySenderError(int wpm, int words)
{
    std::string text;
    for (int i = 0; i < words; ++i)
        text += "PARIS ";
    MemorySender_Stop();
    PaddleKeyer_Init(48);
    PaddleKeyer_SetWpm(wpm);
    if (MemorySender_Start(text.c_str()) != 1)
        return NAN;
    long long first_down = -1;
    for (long long t = 0; t < 60LL * 1000000 * words; t += kTick_us) {
        MemorySender_Step(kTick_us);
        if (g_MemorySender.KeyDown && first_down < 0)
            first_down = t;
        if (!MemorySender_Busy()) {
            const double want = 50.0 * words * Dot_us(wpm);
            return 100.0 * ((double)(t - first_down) - want) / want;
        }
    }
    return NAN;
}

// Paddle keyer: cycles of key-down and key-up of `units` dot lengths (held
// dot 2, held dash 4, squeeze 6) for words * 50 dots, from the first
// key-down to the key-up that ends the last element (its closing gap is
// not keyed yet: one dot less).
double PaddleError(int wpm, int words, int dot, int dash, int units, int mode)
{
    PaddleKeyer_Init(48);
    PaddleKeyer_SetWpm(wpm);
    const int cycles = 50 * words / units;
    int done = 0, prev = 0;
    long long first_down = -1, last_up = -1;
    for (long long t = 0; done < cycles && t < 3600LL * 1000000; t += kTick_us) {
        PaddleKeyer_Step(dot, dash, kTick_us, mode);
        const int key = g_PaddleKeyer.KeyDown;
        if (key && !prev && first_down < 0)
            first_down = t;
        if (!key && prev && (units != 6 || (g_PaddleKeyer.Flags & PADDLE_FLAG_LAST_DASH) == 0)) {
            ++done;
            last_up = t;
        }
        prev = key;
    }
    if (done != cycles)
        return NAN;
    const double want = (cycles * units - 1) * Dot_us(wpm);
    return 100.0 * ((double)(last_up - first_down) - want) / want;
}

} // namespace

int main(int argc, char **argv)
{
    int from = 5, to = 60, words = 10;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--from") && i + 1 < argc)
            from = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--to") && i + 1 < argc)
            to = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--words") && i + 1 < argc)
            words = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench_speed [--from 5] [--to 60] [--words 10]\n");
            return 2;
        }
    }
    const int max_words = MEMSEND_TEXT_MAX / 6; // what one memory text holds
    if (from < 1 || to < from || words < 1 || words > max_words) {
        fprintf(stderr, "bench_speed: need 1 <= FROM <= TO and 1 <= WORDS <= %d (one memory text)\n", max_words);
        return 2;
    }
    struct Column {
        const char *name;
        int dot, dash, units, mode; // units 0: the memory sender
        double worst;
        int worst_wpm;
    } cols[] = {
        {"memory PARIS", 0, 0, 0, 0, 0, 0},
        {"B dots", 1, 0, 2, PADDLE_MODE_B, 0, 0},
        {"B dashes", 0, 1, 4, PADDLE_MODE_B, 0, 0},
        {"B squeeze", 1, 1, 6, PADDLE_MODE_B, 0, 0},
        {"A dots", 1, 0, 2, PADDLE_MODE_A, 0, 0},
        {"A dashes", 0, 1, 4, PADDLE_MODE_A, 0, 0},
        {"A squeeze", 1, 1, 6, PADDLE_MODE_A, 0, 0},
    };
    printf("speed error in %% of the nominal length, %d PARIS words per run, %d us tick\n\n", words, kTick_us);
    printf("| wpm | dot us | shown wpm |");
    for (const Column &c : cols)
        printf(" %s |", c.name);
    printf("\n|---|---|---|");
    for (size_t i = 0; i < sizeof cols / sizeof cols[0]; ++i)
        printf("---|");
    printf("\n");
    int failed = 0;
    for (int wpm = from; wpm <= to; ++wpm) {
        PaddleKeyer_SetWpm(wpm);
        printf("| %d | %d | %d |", wpm, g_PaddleKeyer.DotTime_us.load(), PaddleKeyer_Wpm());
        for (Column &c : cols) {
            const double e = c.units ? PaddleError(wpm, words, c.dot, c.dash, c.units, c.mode)
                                     : MemorySenderError(wpm, words);
            if (std::isnan(e))
                failed = 1;
            else if (std::fabs(e) > std::fabs(c.worst)) {
                c.worst = e;
                c.worst_wpm = wpm;
            }
            printf(" %+.3f |", e);
        }
        printf("\n");
    }
    printf("| worst | | |");
    for (const Column &c : cols)
        printf(" %+.3f (%d wpm) |", c.worst, c.worst_wpm);
    printf("\n");
    if (failed)
        fprintf(stderr, "bench_speed: a run did not finish (nan in the table)\n");
    return failed;
}
