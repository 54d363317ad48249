/*
 * kvu_file_fetcher: brings one listed file's new version into a local file,
 * checked, ready for the engine to place. It is the transfer room's one door:
 * the engine hands it a record, the path the file will be placed at and where
 * to report progress (kvu_fetch_sink), and gets back one result. Nothing here
 * calls the engine; everything the engine learns comes through the sink's
 * callbacks and the result.
 *
 * Roads a file takes, all ending in the same check:
 * - a SHA-256 record of KVU_PARTIAL_MIN_FILE_SIZE bytes or more is assembled
 *   in a slot of the partial store (file_assembly.h): resumed from what an
 *   earlier transfer kept, with unchanged blocks of the installed version
 *   copied where the server's block index says so, the rest fetched as
 *   ranges;
 * - every other record (and such a record when no slot is free) is
 *   downloaded whole into the temporary file, made new for every download;
 * - a test's transfer hook, when installed, stands in for the network in the
 *   plain download and the assembly is not used.
 *
 * Every road ends in the body check (body_check.h): a file is ready only
 * when the transfer succeeded, every byte reached the file and, for a
 * SHA-256 record, size and digest match. A plain download that fails its
 * check leaves no temporary file.
 *
 * Requests ahead: while the engine places one file it may send the request
 * for the next (send_ahead), so the server prepares the answer meanwhile.
 * The answer is taken by the fetch of that very record; any other fetch, or
 * drop_ahead, discards it. Requests keep their order, one connection each.
 *
 * Lifecycle: construct, assign host, port, temp_path, verbose and the sink,
 * open_partials once per run, then fetch (and place) records one at a time.
 * One thread; the sink's callbacks run on it, inside fetch.
 */
#ifndef VELLMORA_TRANSFER_FILE_FETCH_H
#define VELLMORA_TRANSFER_FILE_FETCH_H

#include <cstdint>
#include <cstdio>

#include "manifest/file_manifest.h"
#include "manifest/pointer_array.h"
#include "support/bounded_string.h"
#include "transfer/body_check.h"
#include "transfer/fetch_sink.h"
#include "transfer/file_assembly.h"
#include "transfer/partial_download.h"

struct qerl_http_downloader;
struct kvu_file_fetcher;

/*
 * A test's stand-in for the network: fetches request_path from host:port
 * into output_file (which exists, empty), reports through
 * kvu_file_fetch_progress and hands every body block, in order, to
 * kvu_file_fetch_body; nonzero when the whole body is in the file.
 */
typedef int32_t (*kvu_file_transfer_fn)(void *user_data, kvu_file_fetcher *fetcher,
                                        const char *host, int32_t port, const char *request_path,
                                        const char *output_file);

/* One file to bring. */
struct kvu_file_fetch_request {
    const kvu_file_manifest_entry *record; /* name, hash text, size */
    const char *request_path;              /* root path and encoded name, as the server is asked */
    /* The installed older version to lend unchanged blocks (a regular file the
     * manifest knows), or null; old_size is the size the manifest records
     * for it. */
    const char *old_file_path;
    int64_t old_size;
    int32_t check_sha256; /* the hash text is the file's SHA-256: check it */
};

/* What one fetch brought. */
struct kvu_file_fetch_result {
    /* The file holding the record's bytes once ready: place it from here. */
    bounded_string ready;
    /* The partial slot whose data file is `ready` (placed() frees it), or -1
     * for the temporary file. */
    int32_t slot;
    /* 1 when the file went through the partial store: counts then tell what
     * was reused and fetched. Otherwise the sink's reports are the count. */
    int32_t assembled;
    kvu_assembly_counts counts;
};

struct kvu_file_fetcher {
    const char *host;      /* update server, not owned */
    int32_t port;          /* its TCP port */
    const char *temp_path; /* the temporary download file, not owned */
    int32_t verbose;       /* announce each download through sink.message */
    kvu_fetch_sink sink;
    /* Test seam: null (the product) fetches with a fresh qerl_http_downloader. */
    kvu_file_transfer_fn transfer;
    void *transfer_user_data;
    /* Interrupted downloads kept in the temporary file's directory. */
    kvu_partial_store partials;
    /* The body of the file under way: written and digested beside the transfer. */
    kvu_body_check check;
    /* temp_path as the plain download made it, open for the transfer to write
     * into; null when the transfer hook writes the file by its name. */
    FILE *temp_stream;
    /* The request sent ahead for ahead_record; null when none is out. */
    qerl_http_downloader *ahead;
    const kvu_file_manifest_entry *ahead_record;

    kvu_file_fetcher();
    ~kvu_file_fetcher();
    kvu_file_fetcher(const kvu_file_fetcher &) = delete;
    kvu_file_fetcher &operator=(const kvu_file_fetcher &) = delete;

    /* Opens the partial store in the temporary file's directory and drops
     * every partial whose version is not in list (kvu_file_manifest_entry *). */
    void open_partials(const VoidPointerArray *list);
    /* Brings req's record into out->ready; 1 when it is there and passed its
     * check, 0 when it failed (diagnostics given; the installed file is
     * untouched and a partial worth resuming is kept). */
    int32_t fetch(const kvu_file_fetch_request *req, kvu_file_fetch_result *out);
    /* The record is placed from result: its partial slot is free again. */
    void placed(const kvu_file_fetch_result *result);
    /* Sends the request for req's record now, for a later fetch of it to
     * take; nothing for a record fetch would assemble from ranges (it makes
     * its own requests) or when a transfer hook is installed. */
    void send_ahead(const kvu_file_fetch_request *req);
    void drop_ahead();

    /* The plain road: the whole body of req's record into temp_path (which
     * exists), through the body check already started. Nonzero when the
     * whole body of a 200 response is in the file. */
    int32_t download_file(const kvu_file_fetch_request *req);
};

/* For a test's transfer hook: progress of its one request, and its body. */
void kvu_file_fetch_progress(kvu_file_fetcher *fetcher, int32_t received, int32_t expected);
int32_t kvu_file_fetch_body(kvu_file_fetcher *fetcher, const char *bytes, int32_t count);

#endif
