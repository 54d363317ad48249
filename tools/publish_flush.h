/*
 * Making durable exactly the files and directories one publication wrote,
 * and nothing else of the volume: a build server's disk also holds other
 * builds, whose pending writes are none of this tool's business to wait for.
 *
 * Each path is flushed on its own (data and, for a directory, its entries),
 * by a few threads at once: a journaling file system commits the flushes
 * that wait together in one journal write, so thousands of new files cost
 * a handful of commits rather than one each, while ten changed files cost
 * ten small flushes.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_FLUSH_H
#define VELLMORA_TOOLS_PUBLISH_FLUSH_H

#include <string>
#include <vector>

enum flush_kind { FLUSH_FILES, FLUSH_DIRECTORIES };

/* Flushes every path (regular files, links not followed; or directories).
 * 1 when all are durable; otherwise 0, *failed names one that is not and
 * *os_error says why. */
int flush_paths(const std::vector<std::string> &paths, flush_kind kind, std::string *failed,
                int *os_error);

#endif
