/*
 * POSIX time sources. The tick count comes from CLOCK_MONOTONIC so that it
 * keeps the property the millisecond clock relies on: it only moves forward
 * (modulo its 32-bit wrap). The sleep resumes after signals with the time
 * that remains, so a caller's pause is never shorter than asked.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

uint32_t platform_tick_count() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    return uint32_t(ms);
}

int64_t platform_wall_seconds() {
    return int64_t(time(nullptr));
}

void platform_sleep_ms(uint32_t ms) {
    struct timespec want;
    want.tv_sec = time_t(ms / 1000u);
    want.tv_nsec = long(ms % 1000u) * 1000000L;
    struct timespec left;
    while (nanosleep(&want, &left) != 0 && errno == EINTR)
        want = left;
}
