/*
 * The publisher's memory of the lists it served last, kept in the document
 * root beside the update list as list name + PUBLISH_HISTORY_SUFFIX (a name
 * the launcher never asks for and a build may not hold).
 *
 * It names, newest first, the SHA-256 of the compressed list of each of the
 * last N publications (N: --keep of the run that wrote it). Those lists are
 * by-hash objects themselves (publish_by_hash.h), so --prune reads them
 * back to learn which objects a player still holding one of them may ask
 * for. It also holds the stamp of the by-hash directory (device, inode,
 * modification and status-change times) as the run that wrote it left the
 * directory, with every object of the newest list in place: while the
 * stamp is unchanged no entry was added to or removed from the directory
 * since, so the next publication knows those objects exist without looking
 * at each.
 *
 * The document root is not trusted: the file is used only when it is a
 * regular file owned by the user running the tool and writable by no one
 * else, within bounds; anything else is ignored with a message (which costs
 * one status call per object, and a --prune that keeps more than it would).
 * It is written through an exclusive temporary and a rename, and made
 * durable.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_HISTORY_H
#define VELLMORA_TOOLS_PUBLISH_HISTORY_H

#include <string>
#include <vector>

#include "platform/file_identity.h"

#define PUBLISH_HISTORY_SUFFIX ".publish-history"

/* Most lists a history remembers, and so the largest --keep. */
const size_t publish_history_limit = 100;

struct publish_history {
    platform_file_identity stamp;   /* of the by-hash directory; size -1: none */
    std::vector<std::string> lists; /* 64 lowercase hex each, newest first, no repeats */
};

enum publish_history_result {
    PUBLISH_HISTORY_BAD = -1, /* not used; problem says why */
    PUBLISH_HISTORY_ABSENT = 0,
    PUBLISH_HISTORY_READ = 1,
};

/* Reads path into history (left empty unless PUBLISH_HISTORY_READ). With
 * private_only, a file others could have written is BAD. */
publish_history_result read_publish_history(const std::string &path, bool private_only,
                                            publish_history &history, std::string &problem);

/* Writes history durably to path (mode 0600); 1 on success, else a message is printed. */
int write_publish_history(const std::string &path, const publish_history &history);

/* Reads the number of --keep (1 to publish_history_limit) from text; 0
 * after a message. */
int parse_keep_count(const char *text, size_t *keep);

/* Puts list first in history.lists (dropping an earlier mention of it) and
 * keeps the newest keep lists. */
void remember_list(publish_history &history, const std::string &list, size_t keep);

#endif
