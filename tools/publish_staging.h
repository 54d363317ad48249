/*
 * What a publication stages before anything is placed: each new file is
 * written to a temporary name beside its target, created exclusively and
 * without following a link (a link, FIFO or directory planted at that name
 * is never written through), and waits in the tally's pending copies until
 * all are made durable and renamed together (publish_incremental.h). The
 * tally also counts what the publication copied and kept, for its report.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_STAGING_H
#define VELLMORA_TOOLS_PUBLISH_STAGING_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

/* A finished copy waiting to be renamed over its target. */
struct pending_copy {
    std::string temporary, target;
};

/* What one publication did, for its report, and the copies it has staged. */
struct publish_tally {
    uint64_t copied = 0, kept = 0;
    uint64_t copied_bytes = 0, kept_bytes = 0;
    uint64_t indexes_written = 0, indexes_kept = 0; /* block indexes (publish_blocks.h) */
    std::set<std::string> touched_directories;      /* parents of copies, directories made */
    std::vector<pending_copy> pending;              /* copies not yet renamed into place */
};

/* Suffix of the temporary file beside each target while it is written. */
#define PUBLISH_TEMPORARY_SUFFIX ".publish-tmp"

/* Suffix of the tool's state file beside the list (publish_state.h); the
 * walk refuses a build file of that name. */
#define PUBLISH_STATE_SUFFIX ".publish-state"

/*
 * Creates a temporary file for writing (mode 0644) without following a link
 * at its name; a stale one from an interrupted run, or an entry planted
 * there, is removed first (a link itself, never its target). Null after a
 * message.
 */
FILE *create_publish_temporary(const std::string &temporary);

#endif
