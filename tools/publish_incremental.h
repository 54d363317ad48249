/*
 * Publishing into a document root that may already serve an earlier build.
 *
 * A served file whose size and SHA-256 equal the build's file is kept: it
 * is read and hashed, never rewritten, so its bytes, time and inode stay as
 * the web server and its caches know them. Any other file is copied to a
 * temporary name beside its target, created exclusively without following
 * a link (a link, FIFO or directory planted at that name is never written
 * through). When every file is copied, place_copies makes them all durable
 * at once (one flush per file system, not one per file), renames each over
 * its target (which replaces a planted link rather than writing where it
 * points) and makes the renames durable: across a crash each served file is
 * whole, old or new, and the list, written after, names only durable files.
 *
 * The list's records come from the bytes actually hashed: for a copy, the
 * bytes copied; for a kept file, the served bytes (which equal the build's),
 * or the digest the state file (publish_state.h) recorded when neither the
 * build's file nor the served file has changed identity since (such a file
 * is looked at once, while the state is read, and never opened).
 */
#ifndef VELLMORA_TOOLS_PUBLISH_INCREMENTAL_H
#define VELLMORA_TOOLS_PUBLISH_INCREMENTAL_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "tools/publish_staging.h"
#include "tools/publish_state.h"
#include "tools/publish_walk.h"

enum served_outcome {
    SERVED_FAILED = -1, /* a message is printed; the target is as it was */
    SERVED_KEPT = 0,
    SERVED_COPIED = 1,
};

/*
 * Keeps target, or stages a copy of source for it (SERVED_COPIED). Either
 * way a file large enough gets its block index beside it, kept or staged
 * with the copies (publish_blocks.h).
 * size_limit: a file that reaches it is refused. Fills file's digest and
 * size with what target holds once the copies are placed, and its source
 * and served identities with what the next state file should say of it.
 */
served_outcome serve_file(const std::string &source, const std::string &target, uint64_t size_limit,
                          published_file *file, publish_tally *tally);

/*
 * Counts a file the state found unchanged as kept; a large one keeps or
 * stages its block index beside base + its name. 0 after a message about
 * the block index.
 */
int keep_unchanged(const std::string &base, const published_file &file, publish_tally *tally);

/*
 * Makes the staged copies durable, renames them into place and makes the
 * renames durable; 1 on success. On failure the copies not yet placed are
 * removed (the ones placed hold the build's bytes; the list is unchanged).
 */
int place_copies(publish_tally &tally);
/* Removes every staged copy (after a failure before place_copies). */
void discard_copies(publish_tally &tally);

/*
 * Removes base + name for each name (files only; a link is removed, not
 * followed), then every directory left empty between it and base. Names in
 * keep (the list's own files) are never removed. Returns how many failed.
 */
uint64_t prune_files(const std::string &base, const std::vector<std::string> &names,
                     const std::set<std::string> &keep);

#endif
