/*
 * The seven Diffie-Hellman groups of this system: safe primes of 512 to 4096
 * bits for generator 2, held as big-endian byte strings. They were generated
 * once for this program (openssl dhparam -2) and are not the published
 * standard groups.
 *
 * Invariant: each prime is odd, has its top bit set and is exactly
 * bits / 8 bytes long.
 */
#ifndef VELLMORA_NET_DH_GROUPS_H
#define VELLMORA_NET_DH_GROUPS_H

#include <cstdint>

enum { DH_GROUP_COUNT = 7, DH_GROUP_GENERATOR = 2 };

struct dh_group {
    int32_t bits;         /* key length served, 512 .. 4096 */
    int32_t prime_length; /* bytes, bits / 8 */
    const uint8_t *prime; /* big-endian */
};

/* Ordered by bits: 512, 768, 1024, 1536, 2048, 3072, 4096. */
extern const dh_group dh_groups[DH_GROUP_COUNT];

#endif
