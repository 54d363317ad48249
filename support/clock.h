/*
 * A millisecond wall clock with the resolution of the tick counter.
 *
 * The clock keeps an offset that turns the platform tick count into
 * milliseconds since 1970. Each reading slews that offset by at most 5 ms
 * towards the wall clock, adds 2^32 ms when the tick counter wraps, and never
 * returns less than the previous reading.
 */
#ifndef VELLMORA_SUPPORT_CLOCK_H
#define VELLMORA_SUPPORT_CLOCK_H

#include <cstdint>

/* Clock state; all zero means "not started" (offset 0 is never a live offset). */
struct clock_state {
    int64_t offset;          /* ms added to the tick count; 0 until the first reading */
    uint32_t previous_ticks; /* tick count of the previous reading */
    int64_t last_value;      /* result of the previous reading, ms */
};

/*
 * One reading of the clock in state from the wall clock (seconds since 1970)
 * and the tick count (ms, 32-bit, wrapping). Returns ms since 1970, never
 * less than the previous result of the same state.
 */
int64_t clock_reading(clock_state *state, int64_t wall_seconds, uint32_t ticks);

/* The process-wide clock: milliseconds since 1970-01-01, never decreasing. */
int64_t clock_milliseconds();
/* clock_milliseconds() * 1000. */
int64_t clock_microseconds();

#endif
