/*
 * Hard bounds on what one fetch of the update list may cost, whatever the
 * server sends: compressed bytes taken from the network, bytes they inflate
 * to, and records kept. A real game's list stays far below each of them
 * (a million files); a list that passes one is refused as a whole.
 *
 * They are build settings (CMake cache variables of the same names, handed to
 * every user of vlm_manifest as compile definitions), so a publisher with an
 * unusual game can raise them. Every part of the fetch that reads list bytes
 * (the list itself, and any statement fetched beside it) counts against these
 * constants rather than keeping bounds of its own.
 */
#ifndef VELLMORA_MANIFEST_LIST_LIMITS_H
#define VELLMORA_MANIFEST_LIST_LIMITS_H

#include <cstdint>

#ifndef VELLMORA_LIST_MAX_COMPRESSED_BYTES
#define VELLMORA_LIST_MAX_COMPRESSED_BYTES 268435456 /* 256 MiB */
#endif
#ifndef VELLMORA_LIST_MAX_INFLATED_BYTES
#define VELLMORA_LIST_MAX_INFLATED_BYTES 268435456 /* 256 MiB */
#endif
#ifndef VELLMORA_LIST_MAX_RECORDS
#define VELLMORA_LIST_MAX_RECORDS 1048576
#endif

/* Bytes of the compressed list body accepted from the server. */
constexpr int64_t KVU_LIST_MAX_COMPRESSED_BYTES = int64_t(VELLMORA_LIST_MAX_COMPRESSED_BYTES);
/* Bytes the list may inflate to, line ends included. */
constexpr int64_t KVU_LIST_MAX_INFLATED_BYTES = int64_t(VELLMORA_LIST_MAX_INFLATED_BYTES);
/* Records (file lines) one list may hold. */
constexpr int32_t KVU_LIST_MAX_RECORDS = int32_t(VELLMORA_LIST_MAX_RECORDS);

static_assert(KVU_LIST_MAX_COMPRESSED_BYTES > 0, "VELLMORA_LIST_MAX_COMPRESSED_BYTES must be > 0");
static_assert(KVU_LIST_MAX_INFLATED_BYTES > 0, "VELLMORA_LIST_MAX_INFLATED_BYTES must be > 0");
static_assert(KVU_LIST_MAX_RECORDS > 0, "VELLMORA_LIST_MAX_RECORDS must be > 0");

#endif
