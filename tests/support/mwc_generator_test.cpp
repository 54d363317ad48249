/*
 * Checks the multiply-with-carry generator against values worked out by hand, from a single step
 * through mixing and seeding up to the global instance.
 */
#include "support/mwc_generator.h"

#include <gtest/gtest.h>

TEST(MwcGenerator, StepMultipliesWithCarryAndMovesIndex) {
    mwc_generator g = {};
    g.index = 7;
    g.lanes[7] = 0xFFFFFFFFu;
    g.carry = 3;
    // The product needs 64 bits: its low half becomes both the result and the new lane, its high
    // half the carry.
    uint64_t product = 0xFFFFFFFFull * 809430660ull + 3;
    EXPECT_EQ(mwc_step(&g), uint32_t(product));
    EXPECT_EQ(g.lanes[7], uint32_t(product));
    EXPECT_EQ(g.carry, uint32_t(product >> 32));
    // The index wraps from 7 to 0.
    EXPECT_EQ(g.index, 0);
}

TEST(MwcGenerator, MixInZeroOnZeroGenerator) {
    mwc_generator g = {};
    mix_in(&g, 0);
    EXPECT_EQ(g.index, 0);
    // From input 0 the LCG's first value is its increment, 1013904223; the step then multiplies it
    // with a carry of 0.
    EXPECT_EQ(g.lanes[0], uint32_t(1013904223ull * 809430660ull));
    /* Lane 1 got the second LCG value, then the carry of lane 0's step. */
    uint32_t v1 = 1013904223u * 1664525u + 1013904223u;
    uint64_t carry0 = (1013904223ull * 809430660ull) >> 32;
    EXPECT_EQ(g.lanes[1], uint32_t(uint64_t(v1) * 809430660ull + carry0));
}

TEST(MwcGenerator, MixInNeverChangesIndex) {
    mwc_generator g = {};
    for (int32_t start = 0; start < MWC_LANES; start++) {
        g.index = start;
        mix_in(&g, 0x12345678u + uint32_t(start));
        EXPECT_EQ(g.index, start);
    }
}

TEST(MwcGenerator, SeedingMixesEachByteAsSignedValue) {
    /* microseconds with bytes 0x80 and 0xFF: they must widen to negative values. */
    const int64_t micros = 0x00000000000080FFLL;
    const uint32_t ticks = 0x01020304u;
    mwc_generator seeded = {};
    seed_from_readings(&seeded, micros, ticks);

    mwc_generator expected = {};
    // Bytes go in lowest first: 0xFF widens to 0xFFFFFFFF and 0x80 to 0xFFFFFF80, with zeros
    // filling the block to 16 values.
    const uint32_t first_block[16] = {0xFFFFFFFFu, 0xFFFFFF80u, 0, 0, 0, 0, 0, 0,
                                      0,           0,           0, 0, 0, 0, 0, 0};
    const uint32_t second_block[16] = {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t v : first_block)
        mix_in(&expected, v);
    for (uint32_t v : second_block)
        mix_in(&expected, v);
    EXPECT_EQ(memcmp(&seeded, &expected, sizeof seeded), 0);
}

TEST(MwcGenerator, GlobalGeneratorIsSeededBeforeMain) {
    mwc_generator zero = {};
    // All-zero lanes with a zero carry would step to zero for ever, so some lane must differ.
    EXPECT_NE(memcmp(global_random.lanes, zero.lanes, sizeof zero.lanes), 0);
    EXPECT_GE(global_random.index, 0);
    EXPECT_LT(global_random.index, MWC_LANES);
}
