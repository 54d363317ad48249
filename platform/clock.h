/*
 * The platform's time sources: a 32-bit millisecond tick counter (the
 * GetTickCount equivalent), the wall clock in whole seconds, and a sleep.
 * Implementations in posix/clock.cpp (CLOCK_MONOTONIC, nanosleep) and
 * win/clock.cpp (GetTickCount64 cut to 32 bits, which moves in steps of the
 * system timer, about 16 ms; Sleep).
 */
#ifndef VELLMORA_PLATFORM_CLOCK_H
#define VELLMORA_PLATFORM_CLOCK_H

#include <cstdint>

/*
 * Milliseconds since an arbitrary fixed start (system start on POSIX, from
 * CLOCK_MONOTONIC), truncated to 32 bits: it wraps after 4294967296 ms just
 * as GetTickCount does, and never jumps when the wall clock is set.
 */
uint32_t platform_tick_count();
/* Seconds since 1970-01-01 by the wall clock. */
int64_t platform_wall_seconds();
/* Sleeps at least ms milliseconds (the Sleep equivalent); signals do not cut it short. */
void platform_sleep_ms(uint32_t ms);

#endif
