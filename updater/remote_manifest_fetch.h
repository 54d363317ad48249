/*
 * http_fetch_remote_manifest_data: downloads the server's update list and
 * turns it into kvu_file_manifest_entry records while the bytes arrive.
 *
 * The list is compressed (zlib or gzip, detected from its header). Every body
 * block the downloader hands over is inflated at once into one 65536-byte
 * buffer, the inflated text is cut into lines at line feeds, and each line
 * goes through parse_manifest_line with the label "downloaded data". Neither
 * the compressed nor the inflated list is ever held whole: only the parsed
 * records stay.
 *
 * Bounds (list_limits.h): the fetch fails, records released, as soon as the
 * body passes max_compressed_bytes, inflates past max_inflated_bytes or
 * yields more than max_records records; so a gzip bomb, an endless stream or
 * a flood of records costs bounded time and memory. The fields start at the
 * build's limits; a test may lower them.
 *
 * Whole lists only: a non-empty body counts only when inflate reached the end
 * of the compressed stream (its trailer checked by zlib); a body cut short,
 * even one whose length matches its Content-Length, fails the fetch. The last
 * line may lack its line feed: it is parsed once the stream has ended. An
 * empty body is an empty list.
 *
 * Invariants:
 *   - 0 <= line_length <= 5999 and line[line_length] == '\0'; an overlong line
 *     keeps its first 5999 characters.
 *   - tail points at records while the list is empty, else at the next field
 *     of the last record; record_count is the length of that list.
 *   - After a failed fetch the list is empty (records released).
 *
 * Signed lists (fetch_signed): the caller has already verified the list's
 * update statement (update_statement.h), which states the exact compressed
 * length and SHA-256, the inflated length and the record count. The list
 * streams as usual while a SHA-256 of its compressed bytes is computed
 * alongside; the first byte past the signed compressed length, inflated
 * text past the signed inflated length or a record past the signed count
 * ends the fetch at once, so memory and time spent on a hostile list stay
 * within what the publisher signed. Only when every size and the digest
 * match are the records kept. Until then they exist only inside this object;
 * on any failure they are released before fetch_signed returns.
 *
 * Ownership: the object owns records until it is destroyed or fetches again.
 * An owner that takes the list copies the pointer and sets records to null;
 * the destructor then releases nothing, and the owner releases the records
 * with kvu_free_manifest_entries (their arena blocks go with the last one).
 */
#ifndef VELLMORA_UPDATER_REMOTE_MANIFEST_FETCH_H
#define VELLMORA_UPDATER_REMOTE_MANIFEST_FETCH_H

#include <cstdint>
#include <cstdio>
#include <zlib.h>

#include "http/http_data_processor.h"
#include "manifest/file_manifest.h"

struct qerl_server_route;

struct kvu_update_statement;
struct evp_md_ctx_st; /* OpenSSL's EVP_MD_CTX */

enum {
    REMOTE_LIST_LINE_CAPACITY = 6000,   /* line buffer, terminator included */
    REMOTE_LIST_INFLATE_BUFFER = 65536, /* inflate output per round, bytes */
};

/* Asked of each record as it is parsed: 1 when the caller has no use for it
 * (it is counted, then released at once), 0 to keep it in records. */
typedef int32_t (*kvu_list_record_filter)(void *user, const kvu_file_manifest_entry *record);

struct http_fetch_remote_manifest_data {
    char line[REMOTE_LIST_LINE_CAPACITY];
    int32_t line_length;
    kvu_file_manifest_entry *records; /* packed in arena */
    kvu_file_manifest_entry **tail;
    int32_t record_count;
    z_stream stream;
    void *progress_user_data;
    /* Forwarded download progress; received and expected are body bytes,
     * expected is -1 when the response states no length. */
    int32_t (*progress_callback)(void *user_data, int32_t received, int32_t expected);
    /* TCP port of the update server (the build's server port setting). */
    int32_t server_port;
    /* Scheme of the update server and the run's shared connections; null
     * (the default) for plain HTTP with a connection of its own. */
    const qerl_server_route *route;
    /* Null (the default) keeps every record. A run over a large
     * installation drops the records its manifest already matches, so a
     * start with nothing to do holds one set of records, not two. */
    kvu_list_record_filter skip_record;
    void *skip_record_user;
    /* Bounds of one fetch; start at the KVU_LIST_MAX_ constants. */
    int64_t max_compressed_bytes;
    int64_t max_inflated_bytes;
    int32_t max_records;

    http_fetch_remote_manifest_data();
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
    http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

    /* Fetches path from host on server_port without TLS. Returns the number of
     * records parsed (0 or more), or -1 on any failure (records released). */
    int32_t fetch(const char *host, const char *path);
    /* fetch of root_path + "/" + list_name that must match the verified
     * statement exactly; -1 (records released, a diagnostic naming the reason
     * at level 2) on any difference or when the fetch itself fails. */
    int32_t fetch_signed(const char *host, const char *root_path, const char *list_name,
                         const kvu_update_statement *statement);
    /* fetch_signed of the list at path (its by-hash object). */
    int32_t fetch_signed_at(const char *host, const char *path,
                            const kvu_update_statement *statement);
    /* fetch_signed from a local copy: the rest of the open stream in, judged
     * exactly as a download (label names it in diagnostics). */
    int32_t read_signed(FILE *in, const char *label, const kvu_update_statement *statement);

    /* Non-null: every compressed body byte taken is also written here, in
     * order (the caller keeps the list it accepted); a failed write sets
     * copy_failed and leaves the fetch alone. */
    FILE *copy_to;
    int32_t copy_failed;
    /* Unsigned fetch with copy_to set: the SHA-256 of the bytes copied, valid
     * when copy_digest_ok is set once the fetch returns. */
    unsigned char copy_sha256[32];
    int32_t copy_digest_ok;
    /* Validators of a kept copy sent with fetch (null: none); after fetch,
     * not_modified tells a 304 (no records: the caller reads its copy) and
     * etag / last_modified hold the answer's validators ("" for none). */
    const char *if_none_match;
    const char *if_modified_since;
    int32_t not_modified;
    char etag[HTTP_VALIDATOR_SIZE];
    char last_modified[HTTP_VALIDATOR_SIZE];
    /* Nonzero: a 404 is an answer the caller expects (a by-hash object a
     * server may lack) and nothing is reported for it; after each fetch,
     * not_found tells it was one (-1 returned, nothing taken). */
    int32_t quiet_not_found;
    int32_t not_found;
    /* Compressed and inflated bytes taken by the last fetch. */
    int64_t taken_compressed_bytes() const { return compressed_bytes; }
    int64_t taken_inflated_bytes() const { return inflated_bytes; }

    /* Downloader callbacks; user_data is this object. */
    static int32_t download_data_callback(void *user_data, const char *bytes, int32_t count);
    static int32_t download_progress_callback(void *user_data, int32_t received, int32_t expected);

  private:
    int32_t failed;           /* a line failed the parser or inflate failed */
    int32_t stream_ended;     /* inflate reported the end of the compressed stream */
    int32_t final_flushed;    /* the last, unterminated line has been parsed */
    int64_t compressed_bytes; /* body bytes taken in this fetch */
    int64_t inflated_bytes;   /* bytes inflate produced in this fetch */
    /* SHA-256 of the compressed body, non-null only inside fetch_signed. */
    evp_md_ctx_st *body_digest;
    int32_t digest_failed; /* a digest update failed: the list cannot be checked */
    /* Sizes the list must keep to, non-null only inside fetch_signed. */
    const kvu_update_statement *signed_sizes;
    /* Where the records live; released by release_records. */
    kvu_record_arena arena;

    void release_records();
    /* fetch, from the local stream when one is given, else from the server. */
    int32_t take(const char *host, const char *path, FILE *local);
    int32_t take_signed(const char *host, const char *path, FILE *local,
                        const kvu_update_statement *statement);
    int32_t split_lines(const char *bytes, int32_t count);
    int32_t end_line();
    int32_t flush_final_line();
    int32_t refuse(const char *what);
    int32_t within_signed_sizes(int32_t compressed, int32_t inflated);
};

#endif
