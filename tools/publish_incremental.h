/*
 * Publishing into a document root that may already serve an earlier build.
 *
 * A served file whose size and SHA-256 equal the build's file is kept: it
 * is read and hashed, never rewritten, so its bytes, time and inode stay as
 * the web server and its caches know them. Any other file is copied to a
 * temporary name created exclusively without following a link (a link,
 * FIFO or directory planted at that name is never written through), made
 * durable and renamed over the target, which replaces a planted link
 * rather than writing where it points. The directories that received a
 * copy are made durable before the list that names the copies is written.
 *
 * The list's records come from the bytes actually hashed: for a copy, the
 * bytes copied; for a kept file, the served bytes (which equal the build's).
 */
#ifndef VELLMORA_TOOLS_PUBLISH_INCREMENTAL_H
#define VELLMORA_TOOLS_PUBLISH_INCREMENTAL_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

enum served_outcome {
    SERVED_FAILED = -1, /* a message is printed; the target is as it was */
    SERVED_KEPT = 0,
    SERVED_COPIED = 1,
};

/* What one publication did, for its report. */
struct publish_tally {
    uint64_t copied = 0, kept = 0;
    uint64_t copied_bytes = 0, kept_bytes = 0;
    std::set<std::string> touched_directories; /* parents of copied files */
};

/* Suffix of the temporary file beside each target while it is written. */
#define PUBLISH_TEMPORARY_SUFFIX ".publish-tmp"

/*
 * Creates a temporary file for writing (mode 0644) without following a link
 * at its name; a stale one from an interrupted run, or an entry planted
 * there, is removed first (a link itself, never its target). Null after a
 * message.
 */
FILE *create_publish_temporary(const std::string &temporary);

/*
 * Brings target up to date with source. size_limit: a file that reaches it
 * is refused. Fills sha256_hex[65] and size with what target now holds.
 */
served_outcome serve_file(const std::string &source, const std::string &target, uint64_t size_limit,
                          char sha256_hex[65], uint64_t *size, publish_tally *tally);

/* Makes the entries of every touched directory durable; 1 on success. */
int sync_touched_directories(const publish_tally &tally);

/* Names of old_names (any order) that new_names (sorted) does not hold, sorted. */
std::vector<std::string> no_longer_listed(std::vector<std::string> old_names,
                                          const std::vector<std::string> &new_names);

/*
 * Removes base + name for each name (files only; a link is removed, not
 * followed), then every directory left empty between it and base. Names in
 * keep (the list's own files) are never removed. Returns how many failed.
 */
uint64_t prune_files(const std::string &base, const std::vector<std::string> &names,
                     const std::set<std::string> &keep);

#endif
