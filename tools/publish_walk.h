/*
 * The walk of a game build: every file the publication will list, in the
 * byte order of its name, with the identity (platform/file_identity.h) of
 * the build's file and, where the state file (publish_state.h) recorded
 * the file, whether both sides are still what it recorded.
 *
 * In three steps. The walk reads each directory once (no status call per
 * entry where the directory records the kinds); sorting each directory's
 * entries, with a directory's name taken as ending in '/', and descending
 * in that order gives the whole build in byte order of the full names
 * without a sort of the whole list. The top levels are read first, until
 * there are a few directories to share out: a few threads then walk them,
 * each directory whole, and their findings (and messages) are joined in
 * order. The state file is then read beside the sorted names. Last,
 * look_at_files makes the one status call per file on each side, by name in
 * the directory held open (never the whole path), the files shared out in
 * runs among a few threads: the system's lookups are the bulk of an
 * incremental publication.
 *
 * Memory: one record of about 140 bytes per file and its name once, in
 * blocks of a name store (no allocation per name).
 */
#ifndef VELLMORA_TOOLS_PUBLISH_WALK_H
#define VELLMORA_TOOLS_PUBLISH_WALK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_identity.h"

/* Flags of a published_file. */
enum {
    /* The state file has a record of this name: its source and served
     * identities and digest are in the record until look_at_files. */
    PUBLISHED_RECORDED = 1,
    /* Both sides are as the state file recorded them: the digest is in
     * sha256, the served identity in served; nothing is read. */
    PUBLISHED_UNCHANGED = 2,
    /* The list being replaced named this file with a size that has a block index. */
    PUBLISHED_WAS_LARGE = 4,
    /* The build's entry is a link: its identity is that of what it leads to. */
    PUBLISHED_LINK = 8,
    /* This run wrote the served file anew. */
    PUBLISHED_COPIED = 16,
    /* sha256 is the digest the state file recorded for this name (from
     * look_at_files on; serving the file clears it when the bytes hash to
     * another), so the replaced list named this digest too. */
    PUBLISHED_DIGEST_RECORDED = 32,
};

struct published_file {
    const char *name;              /* relative, '/' separators, NUL-ended; in a name_store */
    uint32_t name_length;          /* bytes */
    uint32_t flags;                /* PUBLISHED_... */
    platform_file_identity source; /* the build's file: from its status call, then when hashed */
    platform_file_identity served; /* the served file when hashed; size -1 when not known */
    unsigned char sha256[32];      /* the listed digest, once known */
    uint64_t size;                 /* the listed size: the bytes hashed */
};

/* Names kept in blocks of 1 MiB, each NUL-ended, alive as long as the store. */
struct name_store {
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = 0, room = 0; /* in the newest block */
    /* A copy of text[0..length) with a NUL after it. */
    const char *add(const char *text, size_t length);
};

/* What the walk checks names against: the list's and the tool's own names. */
struct walk_settings {
    std::string source_dir;
    std::string list_name;
    uint64_t size_limit; /* a file of this many bytes or more is refused */
};

/*
 * Walks settings.source_dir. Returns 1 with files in byte order of their
 * names (identities not yet known), or 0 after printing every refusal (all
 * of them, so a publisher can fix a build in one go) or the walk's failure.
 */
int walk_build(const walk_settings &settings, name_store &names,
               std::vector<published_file> &files);

/*
 * The status call of every build file (settings.source_dir + "/" + name)
 * and, for a PUBLISHED_RECORDED file whose build identity is the recorded
 * one, of the served file (served_base + name, a link at the name never
 * counting as the file). Leaves each file with its build identity in
 * source, PUBLISHED_DIGEST_RECORDED when the state recorded it, and
 * PUBLISHED_UNCHANGED with the recorded digest and served identity when
 * the served file is also as recorded (else served unknown).
 * Returns 1, or 0 after printing every file that is not a regular file or
 * is too large.
 */
int look_at_files(const walk_settings &settings, const std::string &served_base,
                  std::vector<published_file> &files);

/* Byte order of names, as the list and the state file keep them. */
int compare_names(const char *a, size_t a_length, const char *b, size_t b_length);

#endif
