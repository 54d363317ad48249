/*
 * Multiply-with-carry generator and its seeding. global_random is defined
 * here with a dynamic initialiser, so it is seeded before main; the program
 * keeps a reference to it (launcher/main.cpp) so that this object file is
 * linked and the initialiser runs.
 */
#include "support/mwc_generator.h"

#include "platform/clock.h"
#include "support/clock.h"

static const uint64_t MWC_MULTIPLIER = 809430660u;
static const uint32_t LCG_MULTIPLIER = 1664525u;
static const uint32_t LCG_INCREMENT = 1013904223u;

enum { SEED_BLOCK_BYTES = 16 };

uint32_t mwc_step(mwc_generator *g) {
    uint64_t product = uint64_t(g->lanes[g->index]) * MWC_MULTIPLIER + g->carry;
    uint32_t lane = uint32_t(product);
    g->lanes[g->index] = lane;
    g->carry = uint32_t(product >> 32);
    g->index = (g->index + 1) % MWC_LANES;
    return lane;
}

void mix_in(mwc_generator *g, uint32_t value) {
    for (int i = 0; i < MWC_LANES; i++) {
        value = value * LCG_MULTIPLIER + LCG_INCREMENT;
        g->lanes[i] ^= value;
    }
    /* Eight steps bring index back to where it started. */
    for (int i = 0; i < MWC_LANES; i++)
        mwc_step(g);
}

static void put_le(unsigned char *block, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        block[i] = (unsigned char)(value >> (8 * i));
}

static void mix_in_block(mwc_generator *g, const unsigned char *block) {
    for (int i = 0; i < SEED_BLOCK_BYTES; i++)
        mix_in(g, uint32_t(int32_t(int8_t(block[i])))); /* bytes 128..255 widen negative */
}

void seed_from_readings(mwc_generator *g, int64_t microseconds, uint32_t ticks) {
    /* The last 8 bytes are never set by a reading; they stay zero. */
    unsigned char block[SEED_BLOCK_BYTES] = {0};
    put_le(block, uint64_t(microseconds), 8);
    mix_in_block(g, block);
    put_le(block, ticks, 4);
    put_le(block + 4, 0, 4);
    mix_in_block(g, block);
}

void seed_from_clock(mwc_generator *g) {
    seed_from_readings(g, clock_microseconds(), platform_tick_count());
}

static mwc_generator seeded_at_start() {
    mwc_generator g = {};
    seed_from_clock(&g);
    return g;
}

mwc_generator global_random = seeded_at_start();
