// Phase timing shared by the paddle keyer and the memory sender.
//
// A phase (element or gap) counts down Remaining_us by the measured tick
// time. It ends at the tick nearest to its ideal end (less than half a tick
// left), and whatever it ran over or under is handed to the next phase, so
// edges fall on ticks while the sum of the phases never drifts from the
// nominal timing (a phase ending 1 us short of a tick would otherwise gain a
// whole tick, and rounding every phase up makes odd dot lengths slow).
#pragma once

// 1 while the phase still runs at this tick.
static inline int KeyerPhase_Running(int remaining_us, int tick_us) { return remaining_us > tick_us / 2; }

// Length of the next phase with the previous phase's remainder carried over.
// A stall (a very late tick) shortens the next phase by at most half.
static inline int KeyerPhase_Next(int remaining_us, int length_us)
{
    if (remaining_us < -length_us / 2)
        remaining_us = -length_us / 2;
    if (remaining_us > length_us / 2)
        remaining_us = length_us / 2;
    return length_us + remaining_us;
}

// Starts a phase of length_us at a key edge: carrying the remainder of the
// phase that ran out at this tick (carry), or fresh. Returns how long before
// this tick the edge was due (the overrun handed on; 0 when fresh), which the
// TX delay line and the keying stream time the edge from.
static inline int KeyerPhase_StartAtEdge(int *remaining_us, int length_us, int carry)
{
    *remaining_us = carry ? KeyerPhase_Next(*remaining_us, length_us) : length_us;
    return length_us - *remaining_us;
}
