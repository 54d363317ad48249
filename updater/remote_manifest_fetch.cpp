/*
 * http_fetch_remote_manifest_data: the server's update list, inflated and
 * parsed block by block as the downloader delivers it (see the header).
 *
 * Flow of one fetch: the downloader calls download_data_callback with each
 * body block (at most 8192 bytes); the block is inflated into a 65536-byte
 * stack buffer, round after round until zlib has taken all of it; each round's
 * output goes to split_lines, which assembles lines in `line` and parses each
 * finished one. The last line of a list may lack its line feed; it is parsed
 * once the compressed stream has reached its end, the only proof that the
 * list is whole: a Content-Length that matches the bytes received proves only
 * that the server sent what it meant to, not that the file it sent is whole.
 *
 * Every byte count is checked before the bytes are used, so the counts never
 * pass their bounds by more than one block or one inflate round.
 */
#include "updater/remote_manifest_fetch.h"

#include <cstring>
#include <openssl/evp.h>

#include "http/http_downloader.h"
#include "support/diag.h"
#include "manifest/file_manifest.h"
#include "manifest/list_limits.h"
#include "manifest/sha256_text.h"
#include "trust/update_statement.h"

static const char list_label[] = "downloaded data";

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : line_length(0), records(nullptr), tail(&records), record_count(0),
      progress_user_data(nullptr), progress_callback(nullptr), server_port(80), route(nullptr),
      skip_record(nullptr), skip_record_user(nullptr),
      max_compressed_bytes(KVU_LIST_MAX_COMPRESSED_BYTES),
      max_inflated_bytes(KVU_LIST_MAX_INFLATED_BYTES), max_records(KVU_LIST_MAX_RECORDS),
      copy_to(nullptr), copy_failed(0), copy_digest_ok(0), if_none_match(nullptr),
      if_modified_since(nullptr), not_modified(0), quiet_not_found(0), not_found(0), failed(0),
      stream_ended(0), final_flushed(0), compressed_bytes(0), inflated_bytes(0),
      body_digest(nullptr), digest_failed(0), signed_sizes(nullptr) {
    line[0] = '\0';
    memset(&stream, 0, sizeof stream);
    etag[0] = '\0';
    last_modified[0] = '\0';
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data() {
    release_records();
}

void http_fetch_remote_manifest_data::release_records() {
    /* An owner that took the list (records null, count not) releases its
     * records itself: the arena hands them over. */
    if (records == nullptr && record_count > 0)
        arena.disown();
    else
        arena.release();
    records = nullptr;
    tail = &records;
    record_count = 0;
}

int32_t http_fetch_remote_manifest_data::fetch(const char *host, const char *path) {
    return take(host, path, nullptr);
}

/* Hands the rest of in to the data callback as a download would; 1 when it
 * was read to its end and every block was taken. */
static int read_local_body(FILE *in, void *fetch) {
    char block[QERL_DOWNLOAD_BLOCK_SIZE];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, in);
        if (n > 0 &&
            !http_fetch_remote_manifest_data::download_data_callback(fetch, block, int32_t(n)))
            return 0;
        if (n < sizeof block)
            return !ferror(in);
    }
}

int32_t http_fetch_remote_manifest_data::take(const char *host, const char *path, FILE *local) {
    release_records();
    line_length = 0;
    line[0] = '\0';
    failed = 0;
    stream_ended = 0;
    final_flushed = 0;
    compressed_bytes = 0;
    inflated_bytes = 0;
    memset(&stream, 0, sizeof stream); /* null input and zlib's default allocator */
    /* 47 = 15-bit window + 32: accept a zlib or a gzip header. */
    if (inflateInit2(&stream, 47) != Z_OK)
        return -1;
    not_modified = 0;
    not_found = 0;
    etag[0] = '\0';
    last_modified[0] = '\0';
    /* A copy of an unsigned list is digested here; a signed one already is. */
    bool own_digest = copy_to != nullptr && body_digest == nullptr;
    copy_digest_ok = 0;
    if (own_digest) {
        body_digest = EVP_MD_CTX_new();
        digest_failed =
            body_digest == nullptr || EVP_DigestInit_ex(body_digest, EVP_sha256(), nullptr) != 1;
    }

    int downloaded;
    if (local != nullptr) {
        downloaded = read_local_body(local, this);
    } else {
        qerl_http_downloader downloader;
        downloader.set_route(host, server_port, route);
        downloader.data_callback = download_data_callback;
        downloader.progress_callback = download_progress_callback;
        downloader.user_data = this;
        /* A stated length above the bound is refused before any body byte. */
        downloader.max_body_bytes = max_compressed_bytes;
        downloader.if_none_match = local == nullptr ? if_none_match : nullptr;
        downloader.if_modified_since = local == nullptr ? if_modified_since : nullptr;
        downloader.quiet_not_found = quiet_not_found;
        downloaded = downloader.download(host, path);
        not_modified = downloaded && downloader.not_modified;
        not_found = downloader.not_found;
        memcpy(etag, downloader.etag, sizeof etag);
        memcpy(last_modified, downloader.last_modified, sizeof last_modified);
    }
    inflateEnd(&stream);
    if (own_digest) {
        unsigned int length = 0;
        copy_digest_ok = !digest_failed && body_digest != nullptr &&
                         EVP_DigestFinal_ex(body_digest, copy_sha256, &length) == 1 &&
                         length == sizeof copy_sha256;
        EVP_MD_CTX_free(body_digest);
        body_digest = nullptr;
    }

    /* A signed list cut short is reported by its statement's check, which
     * names the difference; an unsigned one can only be judged here. */
    if (downloaded && !failed && compressed_bytes > 0 && !stream_ended &&
        (signed_sizes == nullptr || compressed_bytes == signed_sizes->compressed_length))
        refuse("update list ends before its compressed stream does");
    if (!downloaded || failed) {
        release_records();
        return -1;
    }
    return record_count;
}

int32_t http_fetch_remote_manifest_data::download_data_callback(void *user_data, const char *bytes,
                                                                int32_t count) {
    http_fetch_remote_manifest_data *self =
        static_cast<http_fetch_remote_manifest_data *>(user_data);
    if (self->failed)
        return 0;
    if (!self->within_signed_sizes(count, 0))
        return 0;
    /* Every received byte is signed, including any after the compressed
     * stream's end. */
    if (self->body_digest != nullptr && count > 0 &&
        EVP_DigestUpdate(self->body_digest, bytes, size_t(count)) != 1)
        self->digest_failed = 1;
    if (self->copy_to != nullptr && count > 0 &&
        fwrite(bytes, 1, size_t(count), self->copy_to) != size_t(count))
        self->copy_failed = 1;
    /* The downloader refuses a body past max_compressed_bytes (its
     * max_body_bytes) before handing it over, so this count stays bounded. */
    self->compressed_bytes += count;
    if (self->stream_ended || count <= 0)
        return 1; /* bytes after the end of the compressed stream carry nothing */
    unsigned char out[REMOTE_LIST_INFLATE_BUFFER];
    self->stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    self->stream.avail_in = uInt(count);
    for (;;) {
        self->stream.next_out = out;
        self->stream.avail_out = sizeof out;
        int result = inflate(&self->stream, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR)
            return 1; /* no progress possible: the block is used up */
        if (result != Z_OK && result != Z_STREAM_END) {
            diag_print("Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip "
                       "inflate failed?",
                       DIAG_ERROR);
            self->failed = 1;
            return 0;
        }
        int32_t produced = int32_t(sizeof out - self->stream.avail_out);
        if (!self->within_signed_sizes(0, produced))
            return 0;
        if (produced > self->max_inflated_bytes - self->inflated_bytes)
            return self->refuse("update list inflates past its byte limit");
        self->inflated_bytes += produced;
        if (!self->split_lines(reinterpret_cast<const char *>(out), produced))
            return 0;
        if (result == Z_STREAM_END) {
            /* The whole list is in: a last line without a line feed counts. */
            self->stream_ended = 1;
            return self->flush_final_line();
        }
        if (self->stream.avail_in == 0 && self->stream.avail_out != 0)
            return 1;
    }
}

int32_t http_fetch_remote_manifest_data::download_progress_callback(void *user_data,
                                                                    int32_t received,
                                                                    int32_t expected) {
    http_fetch_remote_manifest_data *self =
        static_cast<http_fetch_remote_manifest_data *>(user_data);
    if (self->progress_callback != nullptr)
        return self->progress_callback(self->progress_user_data, received, expected);
    return 0;
}

/* Fails the fetch for a passed bound or a cut list; 0 for the callbacks. */
int32_t http_fetch_remote_manifest_data::refuse(const char *what) {
    bounded_string msg;
    msg.append("Error in http_fetch_remote_manifest_data::fetch(), ").append(what).append(".");
    diag_print(msg.text, DIAG_ERROR);
    release_records();
    failed = 1;
    return 0;
}

int32_t http_fetch_remote_manifest_data::flush_final_line() {
    final_flushed = 1;
    return end_line();
}

int32_t http_fetch_remote_manifest_data::split_lines(const char *bytes, int32_t count) {
    const char *end = bytes + count;
    while (bytes < end) {
        const char *feed = static_cast<const char *>(memchr(bytes, '\n', size_t(end - bytes)));
        const char *stop = feed != nullptr ? feed : end;
        /* Characters past the line's capacity are dropped, as the list's
         * format says; line stays terminated. */
        size_t room = size_t(REMOTE_LIST_LINE_CAPACITY - 1 - line_length);
        size_t take = size_t(stop - bytes) < room ? size_t(stop - bytes) : room;
        memcpy(line + line_length, bytes, take);
        line_length += int32_t(take);
        line[line_length] = '\0';
        if (feed == nullptr)
            return 1;
        if (!end_line())
            return 0;
        bytes = feed + 1;
    }
    return 1;
}

/* Parses the assembled line and empties it. On a parser failure every record
 * is released and the fetch is marked failed. An empty line adds nothing. */
int32_t http_fetch_remote_manifest_data::end_line() {
    kvu_file_manifest_entry *record = nullptr;
    int32_t ok = parse_manifest_line(line, list_label, &record, &arena);
    line_length = 0;
    line[0] = '\0';
    if (!ok) {
        release_records();
        failed = 1;
        return 0;
    }
    if (record != nullptr && record_count >= max_records) {
        kvu_free_manifest_entry(record);
        return refuse("update list holds more records than its limit");
    }
    if (record != nullptr) {
        record_count++;
        if (signed_sizes != nullptr && record_count > signed_sizes->records) {
            kvu_free_manifest_entry(record);
            diag_print("Error in http_fetch_remote_manifest_data: update list holds more records "
                       "than its statement.",
                       DIAG_ERROR);
            release_records();
            failed = 1;
            return 0;
        }
        if (skip_record != nullptr && skip_record(skip_record_user, record)) {
            /* The newest record: its room goes back to the arena. */
            if (!arena.drop_last(record))
                kvu_free_manifest_entry(record);
            return 1;
        }
        *tail = record;
        tail = &record->next;
    }
    return 1;
}

/* Counts compressed and inflated bytes against the signed sizes; past
 * either, the fetch fails at once and nothing more is read or parsed. */
int32_t http_fetch_remote_manifest_data::within_signed_sizes(int32_t compressed, int32_t inflated) {
    if (signed_sizes == nullptr)
        return 1;
    /* The counts grow after this check: it judges the bytes about to be taken. */
    if (compressed_bytes + compressed <= signed_sizes->compressed_length &&
        inflated_bytes + inflated <= signed_sizes->inflated_length)
        return 1;
    diag_print(compressed_bytes + compressed > signed_sizes->compressed_length
                   ? "Error in http_fetch_remote_manifest_data: update list longer than its "
                     "statement, reading stopped."
                   : "Error in http_fetch_remote_manifest_data: update list inflates past its "
                     "statement, reading stopped.",
               DIAG_ERROR);
    release_records();
    failed = 1;
    return 0;
}

namespace {

/* A small document as it arrives: at most capacity bytes are kept; one more
 * marks it oversized and stops the download. */
void report_list(const char *text, const char *name) {
    bounded_string msg;
    msg.append("Error in http_fetch_remote_manifest_data::fetch_signed(), ").append(text);
    msg.append(" '").append(name).append("'.");
    diag_print(msg.text, DIAG_ERROR);
}

} // namespace

int32_t http_fetch_remote_manifest_data::fetch_signed(const char *host, const char *root_path,
                                                      const char *list_name,
                                                      const kvu_update_statement *statement) {
    bounded_string list_path;
    list_path.append(root_path).append("/").append(list_name);
    return take_signed(host, list_path.text, nullptr, statement);
}

int32_t http_fetch_remote_manifest_data::fetch_signed_at(const char *host, const char *path,
                                                         const kvu_update_statement *statement) {
    return take_signed(host, path, nullptr, statement);
}

int32_t http_fetch_remote_manifest_data::read_signed(FILE *in, const char *label,
                                                     const kvu_update_statement *statement) {
    return take_signed(nullptr, label, in, statement);
}

int32_t http_fetch_remote_manifest_data::take_signed(const char *host, const char *path,
                                                     FILE *local,
                                                     const kvu_update_statement *statement) {
    release_records();
    bounded_string list_path;
    list_path.append(path);

    body_digest = EVP_MD_CTX_new();
    digest_failed = 0;
    if (body_digest == nullptr || EVP_DigestInit_ex(body_digest, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(body_digest);
        body_digest = nullptr;
        report_list("no SHA-256 digest available to check", list_path.text);
        return -1;
    }
    signed_sizes = statement;
    compressed_bytes = 0;
    inflated_bytes = 0;
    int32_t count = take(host, list_path.text, local);
    signed_sizes = nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    int32_t digested = EVP_DigestFinal_ex(body_digest, digest, &digest_length) == 1 &&
                       digest_length == KVU_SHA256_SIZE && !digest_failed;
    EVP_MD_CTX_free(body_digest);
    body_digest = nullptr;
    if (count < 0)
        return -1;

    const char *difference = nullptr;
    if (compressed_bytes != statement->compressed_length)
        difference = "update list is shorter than its statement";
    else if (!digested || memcmp(digest, statement->compressed_sha256, KVU_SHA256_SIZE) != 0)
        difference = "update list differs from the SHA-256 of its statement";
    else if (!stream_ended || inflated_bytes != statement->inflated_length ||
             count != statement->records)
        difference = "update list text differs from its statement";
    if (difference != nullptr) {
        release_records();
        report_list(difference, list_path.text);
        return -1;
    }
    return count;
}
