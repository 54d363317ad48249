/*
 * The millisecond clock. clock_reading holds the whole rule so that it can
 * be driven with chosen wall-clock and tick values; the process-wide clock
 * feeds it the platform's readings.
 */
#include "support/clock.h"

#include "platform/clock.h"

enum : int64_t {
    SLEW_STEP_MS = 5,
    TICK_WRAP_MS = 4294967296LL,
};
/* A tick count above this, followed by one below it, means the counter wrapped. */
static const uint32_t TICK_WRAP_THRESHOLD = 2000000000u;

/* Zero-initialised before any dynamic initialiser runs, so the seeding may read it. */
static clock_state process_clock;

int64_t clock_reading(clock_state *state, int64_t wall_seconds, uint32_t ticks) {
    if (state->offset == 0) /* place the tick count half a second into the current second */
        state->offset = wall_seconds * 1000 - int64_t(ticks) + 500;
    if (ticks < TICK_WRAP_THRESHOLD && state->previous_ticks > TICK_WRAP_THRESHOLD)
        state->offset += TICK_WRAP_MS;
    state->previous_ticks = ticks;

    int64_t now = state->offset + int64_t(ticks);
    int64_t seconds = now / 1000;
    if (seconds < wall_seconds) {
        state->offset += SLEW_STEP_MS;
        now += SLEW_STEP_MS;
    } else if (seconds > wall_seconds) {
        state->offset -= SLEW_STEP_MS;
        now -= SLEW_STEP_MS;
    }
    if (now < state->last_value)
        now = state->last_value;
    state->last_value = now;
    return now;
}

int64_t clock_milliseconds() {
    return clock_reading(&process_clock, platform_wall_seconds(), platform_tick_count());
}

int64_t clock_microseconds() {
    return clock_milliseconds() * 1000;
}
