/*
 * mwc_generator: a lag-8 multiply-with-carry random generator, and the
 * process-wide generator global_random, seeded from the millisecond clock
 * during static initialisation (before main runs).
 *
 * Invariant: 0 <= index < MWC_LANES.
 */
#ifndef VELLMORA_SUPPORT_MWC_GENERATOR_H
#define VELLMORA_SUPPORT_MWC_GENERATOR_H

#include <cstdint>

enum { MWC_LANES = 8 };

struct mwc_generator {
    int32_t index;             /* the lane the next step updates */
    uint32_t lanes[MWC_LANES]; /* the state */
    uint32_t carry;            /* the carry of the last step */
};

/*
 * One step: lanes[index] * 809430660 + carry gives the new lane (low 32
 * bits) and carry (high 32 bits); index moves to the next lane. Returns the
 * new lane value, which is also what a draw from the generator yields.
 */
uint32_t mwc_step(mwc_generator *g);
/* XORs an LCG sequence started from value into the lanes, then steps each lane once. */
void mix_in(mwc_generator *g, uint32_t value);
/*
 * The seeding rule over given readings: the 8 bytes of microseconds, then a
 * 16-byte block of the tick count, each byte mixed in as a signed 8-bit value.
 */
void seed_from_readings(mwc_generator *g, int64_t microseconds, uint32_t ticks);
/* seed_from_readings with clock_microseconds() and the platform tick count. */
void seed_from_clock(mwc_generator *g);

/* The process-wide generator; nothing in the program draws from it yet. */
extern mwc_generator global_random;

#endif
