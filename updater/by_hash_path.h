/*
 * The by-hash objects of an update server: every file a list names, and the
 * list itself (its compressed bytes as served), also lies at
 * ROOT/by-hash/<sha256>, the 64 lowercase hex digits of the object's
 * SHA-256. An object's path never holds other bytes, so a publish cannot
 * change what a run is in the middle of reading, and a cache may keep an
 * object for good. A server published before these objects answers 404
 * there; the run then asks by name (transfer/fetch_path.h).
 */
#ifndef VELLMORA_UPDATER_BY_HASH_PATH_H
#define VELLMORA_UPDATER_BY_HASH_PATH_H

#include "support/bounded_string.h"

/* The directory beside the list that holds the objects. */
#define KVU_BY_HASH_DIRECTORY "by-hash"

/* Sets *out to root_path + "/by-hash/" + sha256_hex (64 lowercase hex digits). */
void kvu_by_hash_path(bounded_string *out, const char *root_path, const char *sha256_hex);

#endif
