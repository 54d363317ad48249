#include "platform/clock.h"

#include <ctime>
#include <gtest/gtest.h>

/* How far apart two readings of the tick count may lie for the same
 * instant: the Windows tick moves in steps of the system timer (about
 * 16 ms); the POSIX one in single milliseconds. */
#ifdef _WIN32
static const uint32_t TICK_STEP_MS = 16;
#else
static const uint32_t TICK_STEP_MS = 0;
#endif

TEST(PlatformClock, SleepLastsAtLeastTheTimeAskedByTheTickCount) {
    uint32_t before = platform_tick_count();
    platform_sleep_ms(30);
    uint32_t elapsed = platform_tick_count() - before; /* modular: right across a wrap */
    EXPECT_GE(elapsed + TICK_STEP_MS, 30u);
    platform_sleep_ms(0);
}

TEST(PlatformClock, WallSecondsAreTheCRunTimeClock) {
    int64_t before = int64_t(time(nullptr));
    int64_t now = platform_wall_seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, int64_t(time(nullptr)));
}
