/*
 * The request path of a by-hash object (see the header).
 */
#include "updater/by_hash_path.h"

void kvu_by_hash_path(bounded_string *out, const char *root_path, const char *sha256_hex) {
    out->clear();
    out->append(root_path).append("/" KVU_BY_HASH_DIRECTORY "/").append(sha256_hex);
}
