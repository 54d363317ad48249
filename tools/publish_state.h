/*
 * The publisher's memory of what it hashed, kept in the document root
 * beside the update list as list name + PUBLISH_STATE_SUFFIX (a name the
 * launcher never asks for and a build may not hold).
 *
 * Per published name it records the SHA-256 the list gave the file, the
 * identity (platform/file_identity.h) of the build's file when it was
 * hashed, and the identity of the served file when it was hashed. The next
 * publication keeps a file without reading it only when both identities are
 * unchanged: a rewrite of either side, even to the same size with the old
 * modification time put back, moves its status-change time.
 *
 * The state is a cache and the document root is not trusted: it is read
 * only when it is a regular file (no link, no FIFO) owned by the user
 * running the tool and writable by no one else, within bounds on bytes,
 * line length and records; any fault drops the whole state, which costs
 * hashing everything as if there were none, never a wrong list. It is
 * written last, after the list, through an exclusive temporary and a
 * rename, and made durable.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_STATE_H
#define VELLMORA_TOOLS_PUBLISH_STATE_H

#include <string>
#include <unordered_map>

#include "platform/file_identity.h"

#define PUBLISH_STATE_SUFFIX ".publish-state"

struct publish_state_entry {
    char sha256_hex[65];
    platform_file_identity source; /* the build's file, taken before it was read */
    platform_file_identity served; /* the served file; size -1 when not yet known */
};

/* Name (as listed) to what was recorded for it. */
typedef std::unordered_map<std::string, publish_state_entry> publish_state;

enum publish_state_result {
    PUBLISH_STATE_BAD = -1, /* dropped; problem says why */
    PUBLISH_STATE_ABSENT = 0,
    PUBLISH_STATE_READ = 1,
};

/* Longest line accepted: a hash, ten numbers and the longest name. */
const size_t publish_state_line_limit = 2048;

/* Reads path into state (left empty unless PUBLISH_STATE_READ). */
publish_state_result read_publish_state(const std::string &path, size_t record_limit,
                                        publish_state &state, std::string &problem);

/* Writes state durably to path as a private file (platform/private_file.h); 1 on success, else
 * a message is printed. */
int write_publish_state(const std::string &path, const publish_state &state);

#endif
