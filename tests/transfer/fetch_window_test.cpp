// The request window's growth: it widens only on a measured gain, never
// judges the epoch its own growth disturbed, and stays within its cap.
#include <gtest/gtest.h>

#include "transfer/fetch_window.h"

namespace {

const int64_t MIB = 1024 * 1024;

// One epoch of the window's current size: files of one MiB over ms.
uint32_t run_epoch(kvu_fetch_window *w, uint32_t now, uint32_t ms) {
    int32_t files = w->size * KVU_FETCH_EPOCH_FILES_PER_SLOT;
    for (int32_t i = 1; i <= files; i++)
        kvu_fetch_window_file_done(w, MIB, now + uint32_t(int64_t(ms) * i / files));
    return now + ms;
}

TEST(FetchWindow, StartsWithinItsCap) {
    struct {
        int32_t cap, size, frozen;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {8, 4, 0}, {1000, 4, 0}};
    for (const auto &c : cases) {
        kvu_fetch_window w;
        kvu_fetch_window_init(&w, c.cap);
        EXPECT_EQ(w.size, c.size) << "cap " << c.cap;
        EXPECT_EQ(w.frozen, c.frozen) << "cap " << c.cap;
        EXPECT_LE(w.cap, KVU_FETCH_WINDOW_CAP);
    }
}

TEST(FetchWindow, GrowsOnAGainAndDoesNotJudgeTheEpochAfterAGrowth) {
    kvu_fetch_window w;
    kvu_fetch_window_init(&w, 8);
    uint32_t now = 0xfffff000u;               // the tick wraps during the run
    kvu_fetch_window_file_done(&w, MIB, now); // the first file starts the clock
    now = run_epoch(&w, now, 100);
    ASSERT_EQ(w.size, 8);
    // The new connections' slow start: the wider window looks worse here.
    now = run_epoch(&w, now, 400);
    EXPECT_EQ(w.size, 8);
    EXPECT_FALSE(w.frozen);
    // Measured after its warm-up, twice as fast: kept, and at the cap growth ends.
    now = run_epoch(&w, now, 100);
    EXPECT_EQ(w.size, 8);
    EXPECT_TRUE(w.frozen);
}

TEST(FetchWindow, FallsBackAndFreezesWhenTheWiderWindowGainsTooLittleTwice) {
    kvu_fetch_window w;
    kvu_fetch_window_init(&w, 8);
    uint32_t now = 1000;
    kvu_fetch_window_file_done(&w, MIB, now);
    now = run_epoch(&w, now, 100); // 4 places: 8 MiB in 100 ms
    ASSERT_EQ(w.size, 8);
    now = run_epoch(&w, now, 100); // warm-up
    now = run_epoch(&w, now, 190); // 16 MiB in 190 ms: a 5% gain, one more epoch
    EXPECT_EQ(w.size, 8);
    EXPECT_FALSE(w.frozen);
    now = run_epoch(&w, now, 195); // short again
    EXPECT_EQ(w.size, 4);
    EXPECT_TRUE(w.frozen);
    now = run_epoch(&w, now, 10); // however fast later files come
    EXPECT_EQ(w.size, 4);
}

TEST(FetchWindow, TheBetterOfTwoEpochsJudgesAWiderWindow) {
    kvu_fetch_window w;
    kvu_fetch_window_init(&w, 8);
    uint32_t now = 1000;
    kvu_fetch_window_file_done(&w, MIB, now);
    now = run_epoch(&w, now, 100);
    now = run_epoch(&w, now, 100); // warm-up at 8
    now = run_epoch(&w, now, 195); // short
    now = run_epoch(&w, now, 120); // a clear gain
    EXPECT_EQ(w.size, 8);
    EXPECT_TRUE(w.frozen);
}

} // namespace
