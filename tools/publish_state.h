/*
 * The publisher's memory of what it hashed, kept in the document root
 * beside the update list as list name + PUBLISH_STATE_SUFFIX (a name the
 * launcher never asks for and a build may not hold).
 *
 * Per published name it records the SHA-256 and size the list gave the
 * file, the identity (platform/file_identity.h) of the build's file when it was
 * hashed, and the identity of the served file when it was hashed. The next
 * publication keeps a file without reading it only when both identities are
 * unchanged: a rewrite of either side, even to the same size with the old
 * modification time put back, moves its status-change time.
 *
 * The records are in byte order of their names, as the walk gives the
 * build's files (publish_walk.h), so the state is read in one pass beside
 * the sorted files, holding one block of the file; what it says of a file
 * goes into that file's record. Its header holds the SHA-256 of the list
 * written with it: while the list served is that one, the state's names are
 * the list's, and the list need not be read to learn what it named.
 *
 * The state is a cache and the document root is not trusted: it is read
 * only when it is a regular file (no link, no FIFO) owned by the user
 * running the tool and writable by no one else, within bounds on bytes,
 * line length and records, with its names strictly in order; any fault
 * drops the whole state, which costs hashing everything as if there were
 * none, never a wrong list. Its records are written while the publication
 * makes its files durable and compresses the list; the list's digest goes
 * into the header once the list is written, and the file into place by a
 * rename after the list's, not flushed to the disk (it only spares hashing).
 */
#ifndef VELLMORA_TOOLS_PUBLISH_STATE_H
#define VELLMORA_TOOLS_PUBLISH_STATE_H

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_identity.h"
#include "tools/publish_staging.h" /* PUBLISH_STATE_SUFFIX */

struct published_file;

enum publish_state_result {
    PUBLISH_STATE_BAD = -1, /* dropped; problem says why */
    PUBLISH_STATE_ABSENT = 0,
    PUBLISH_STATE_READ = 1,
};

/* Longest line accepted: a hash, ten numbers and the longest name. */
const size_t publish_state_line_limit = 2048;

/* What the state says beyond the files' records: the list it was written
 * with, and the names that list held which the build no longer has. */
struct publish_state_extra {
    unsigned char list_sha256[32];     /* of the compressed list written with the state */
    std::vector<std::string> unlisted; /* recorded names no file has, in byte order */
    std::vector<std::array<unsigned char, 32>> digests; /* every record's, in order */
};

/*
 * Reads path beside files (in byte order of names): each file the state
 * records gets PUBLISHED_RECORDED, the recorded digest and the recorded
 * identities of both sides in source and served, for look_at_files
 * (publish_walk.h) to compare, and PUBLISHED_WAS_LARGE when its listed size
 * had a block index. On any fault (PUBLISH_STATE_BAD, problem says why) no
 * file keeps either flag and extra is empty.
 */
publish_state_result read_publish_state(const std::string &path, size_t record_limit,
                                        std::vector<published_file> &files,
                                        publish_state_extra *extra, std::string &problem);

/*
 * Writing the state to path as a private file (platform/private_file.h)
 * through a temporary beside it. start() writes the records of files (their
 * listed sizes, source and served identities and digests) on a thread of its
 * own; files must not change until finish() or abandon(). finish() waits
 * for it, puts the digest of the list just written into the header and
 * renames the temporary into place: 1 on success, else a message is
 * printed. abandon() waits and removes the temporary. One of the two ends
 * every start.
 */
struct publish_state_writer {
    std::thread worker;
    std::string path, temporary;
    FILE *out = nullptr;
    int ok = 0;
    int error = 0;           /* the OS error of the first failure, 0 when none was given */
    ~publish_state_writer(); /* abandons what was neither finished nor abandoned */
};
void publish_state_start(publish_state_writer *w, const std::string &path,
                         const std::vector<published_file> &files);
int publish_state_finish(publish_state_writer *w, const unsigned char list_sha256[32]);
void publish_state_abandon(publish_state_writer *w);

#endif
