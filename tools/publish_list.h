/*
 * The update list's bytes: one record line per published file,
 * "<sha256 hex> <size> <name>\n" in the files' order (byte order of names),
 * compressed as one gzip member with no name and no time, so the same build
 * gives the same bytes on every run and every system.
 *
 * The text is cut into segments of a fixed number of records, each made and
 * compressed on its own (a few threads at once, the segments written in
 * order; a segment's matches never reach into the one before, which costs
 * next to nothing in size) and joined into one deflate stream with one CRC.
 * Memory holds a segment per thread, never the whole text (87 MB for a
 * million files). A list of one segment is byte for byte what zlib's own
 * gzip writer gives.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_LIST_H
#define VELLMORA_TOOLS_PUBLISH_LIST_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/publish_walk.h"

/* What a signed statement says of the list written. */
struct list_written {
    unsigned char sha256[32]; /* of the compressed bytes */
    uint64_t compressed_length;
    uint64_t text_length; /* inflated */
};

/* Writes the compressed list of files to out; 1 on success (out not yet
 * flushed), 0 when compressing or writing failed. */
int write_list_to(FILE *out, const std::vector<published_file> &files, list_written *written);

#endif
