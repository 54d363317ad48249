/*
 * Reading back an update list that lies in a document root, as a launcher
 * would: the gzip-compressed record lines "<hash> <size> <name>", parsed by
 * the launcher's own line parser. The publisher uses it to learn what an
 * earlier publication listed; --verify uses it to check a served tree.
 *
 * The document root is not trusted to be what the tool wrote: the list is
 * opened only when it is a regular file (no link, no FIFO), its compressed
 * and expanded sizes and its line length are bounded, and a bad line makes
 * the whole list bad.
 */
#ifndef VELLMORA_TOOLS_SERVED_LIST_H
#define VELLMORA_TOOLS_SERVED_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/file_manifest.h"
#include "manifest/list_limits.h"

struct served_record {
    std::string name; /* relative, '/' separators, as listed */
    std::string hash; /* the record's hash text */
    int64_t size;     /* bytes, as listed */
};

enum served_list_result {
    SERVED_LIST_BAD = -1,   /* unreadable or malformed; problem says why */
    SERVED_LIST_ABSENT = 0, /* no entry of that name */
    SERVED_LIST_READ = 1,
};

/* A launcher refuses a list past its bounds, so such a list is served to no
 * one: the tool reads no more of one than a launcher would. */
const int64_t served_list_compressed_limit = KVU_LIST_MAX_COMPRESSED_BYTES;
const uint64_t served_list_text_limit = uint64_t(KVU_LIST_MAX_INFLATED_BYTES);
const size_t served_list_record_limit = size_t(KVU_LIST_MAX_RECORDS);

/*
 * Reads the list at path into records (list order). digest receives the
 * SHA-256 of the compressed bytes (what a signature covers); problem a
 * one-line reason on SERVED_LIST_BAD.
 */
served_list_result read_served_list(const std::string &path, std::vector<served_record> &records,
                                    unsigned char digest[32], std::string &problem);

/*
 * The same, handing each record to sink as it is parsed (the record lives
 * until sink returns) instead of keeping them: memory holds one block and
 * one line. sink returns 0 to stop (SERVED_LIST_BAD). Records handed over
 * before a fault was found were read from a list that is then BAD.
 */
typedef int (*served_record_sink)(void *user, const kvu_file_manifest_entry &record);
served_list_result read_served_list_each(const std::string &path, served_record_sink sink,
                                         void *user, unsigned char digest[32],
                                         std::string &problem);

/* The SHA-256 of the compressed list at path, read as read_served_list
 * reads it (a regular file within the size bound) but not inflated. */
served_list_result served_list_digest(const std::string &path, unsigned char digest[32],
                                      std::string &problem);

/*
 * Why a listed name must not be opened below the document root, or null:
 * a leading separator, ':' or a ".." component would leave it, and a
 * launcher refuses such names too.
 */
const char *served_name_problem(const std::string &name);

/* The name made printable: control bytes as \n, \r, \t or \xNN, and
 * every byte from 0x80 up that is not part of a printable UTF-8 character
 * (escaped_text.h) as \xNN; printable UTF-8 as it is. */
std::string printable_name(const std::string &name);

#endif
