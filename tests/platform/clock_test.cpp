#include "platform/clock.h"

#include <ctime>
#include <gtest/gtest.h>

TEST(PlatformClock, SleepLastsAtLeastTheTimeAskedByTheTickCount) {
    uint32_t before = platform_tick_count();
    platform_sleep_ms(30);
    uint32_t elapsed = platform_tick_count() - before; /* modular: right across a wrap */
    EXPECT_GE(elapsed, 30u);
    platform_sleep_ms(0);
}

TEST(PlatformClock, WallSecondsAreTheCRunTimeClock) {
    int64_t before = int64_t(time(nullptr));
    int64_t now = platform_wall_seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, int64_t(time(nullptr)));
}
