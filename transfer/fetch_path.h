/*
 * kvu_fetch_path: where the requests of one file go. A file whose record
 * carries a SHA-256 is asked for at its by-hash object first (a path whose
 * bytes never change, so a publish cannot swap them under a run and a cache
 * may keep them), and at its plain name once the server answered 404 there
 * (a server published before it kept such objects). Every request of the
 * file (the whole body, ranges, its block index as the path plus
 * KVU_BLOCK_INDEX_SUFFIX) follows the same path, and a 404 at the object
 * moves the rest of the file's requests to the name.
 *
 * Only a 404 at the object falls back: any other failure there is the
 * file's failure, as it would be at the name. Where the bytes came from
 * decides nothing: they pass the same checks either way.
 */
#ifndef VELLMORA_TRANSFER_FETCH_PATH_H
#define VELLMORA_TRANSFER_FETCH_PATH_H

#include <cstdint>

struct qerl_http_downloader;

struct kvu_fetch_path {
    const char *hash_path; /* the by-hash object's request path, or null: none */
    const char *name_path; /* the root path and the encoded name */
    int32_t hash_missing;  /* the object was answered 404: the name from here on */

    /* The path the next request goes to. */
    const char *current() const {
        return hash_path != nullptr && !hash_missing ? hash_path : name_path;
    }
    /* Sets d up for a request to current(): a 404 at the object is an
     * outcome, not an error to report. */
    void prepare(qerl_http_downloader *d) const;
    /* After d's download to current() failed: 1 when it was a 404 at the
     * object (nothing of a body was taken); the name is current() from now
     * on and the caller asks again there. */
    int32_t fell_back(const qerl_http_downloader *d);
};

#endif
