#include "support/clock.h"

#include <ctime>
#include <gtest/gtest.h>

TEST(ClockReading, FirstReadingIsHalfASecondIntoTheWallClockSecond) {
    clock_state s = {};
    EXPECT_EQ(clock_reading(&s, 1700000000, 123456), 1700000000500LL);
    /* The tick count moves the clock at full resolution within the second. */
    EXPECT_EQ(clock_reading(&s, 1700000000, 123456 + 250), 1700000000750LL);
}

TEST(ClockReading, SlewsFiveMillisecondsPerReadingAndNeverGoesBack) {
    clock_state s = {};
    int64_t first = clock_reading(&s, 1000, 5000);
    EXPECT_EQ(first, 1000500);
    /* The wall clock is set back a minute: each reading moves 5 ms towards it, but
       the result stays at the previous value rather than running backwards. */
    int64_t offset_before = s.offset;
    EXPECT_EQ(clock_reading(&s, 940, 5000), first);
    EXPECT_EQ(s.offset, offset_before - 5);
    EXPECT_EQ(clock_reading(&s, 940, 5000), first);
    EXPECT_EQ(s.offset, offset_before - 10);
    /* Ticks running ahead of a stopped wall clock are pulled back by 5 ms too. */
    clock_state t = {};
    clock_reading(&t, 2000, 0);
    EXPECT_EQ(clock_reading(&t, 2000, 600), 2001100 - 5);
    /* A wall clock ahead of the ticks pulls forward by 5 ms. */
    clock_state u = {};
    clock_reading(&u, 3000, 0);
    EXPECT_EQ(clock_reading(&u, 3002, 100), 3000600 + 5);
}

TEST(ClockReading, TickWrapAddsTwoToTheThirtyTwoMilliseconds) {
    clock_state s = {};
    clock_reading(&s, 100, 4294967000u);
    int64_t offset = s.offset;
    /* 296 ms to the wrap and 200 after it: the clock moves on by 496 ms. */
    EXPECT_EQ(clock_reading(&s, 100, 200u), 100996);
    EXPECT_EQ(s.offset, offset + 4294967296LL);
    EXPECT_EQ(s.previous_ticks, 200u);
}

TEST(ClockMilliseconds, FollowsTheWallClockAndNeverDecreases) {
    int64_t before = int64_t(time(nullptr));
    int64_t previous = clock_milliseconds();
    for (int i = 0; i < 1000; i++) {
        int64_t now = clock_milliseconds();
        EXPECT_GE(now, previous);
        previous = now;
    }
    int64_t after = int64_t(time(nullptr));
    EXPECT_GE(previous / 1000, before - 1);
    EXPECT_LE(previous / 1000, after + 1);
    EXPECT_EQ(clock_microseconds() % 1000, 0);
}
