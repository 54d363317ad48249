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
 * Every road asks the server at the record's by-hash object first when the
 * request names one, and at the plain name after a 404 there (fetch_path.h);
 * the result tells the caller, which then names no object for the rest of
 * its run.
 *
 * Every road ends in the body check (body_check.h): a file is ready only
 * when the transfer succeeded, every byte reached the file and, for a
 * SHA-256 record, size and digest match. A plain download that fails its
 * check leaves no temporary file.
 *
 * Requests ahead: while one file arrives and is placed, the requests for the
 * next records are already out (send_ahead), each on a connection of its
 * own, as many as the window allows (fetch_window.h), so the server and the
 * network work on them meanwhile. Every download of the fetcher moves them
 * on at each turn of its receive loop (the route's turn hook): a connect or
 * TLS handshake that finishes meanwhile gets its request out at once, and
 * the first bytes of each answer are taken into memory (at most
 * QERL_DOWNLOAD_AHEAD_BUFFER per request) so that files arrive side by
 * side. When a turn finds a place of the window free again (an answer
 * arrived whole and gave its connection back), the owner's refill hook
 * sends the next requests at once: a connection does not idle until the
 * current file ends. When the window is full, the next request may still go
 * out behind one of those requests, on its connection (HTTP/1.1
 * pipelining, one request behind each, only on a connection that has
 * already carried a kept-alive answer): the server then sends its answer
 * right after the one before, and the connection does not idle for the
 * round trip of a request between two answers. A server that leaves such a
 * request unanswered stops it for the run; an answer that ends its
 * connection's use only costs the request behind it a fresh start. An answer is taken only by the
 * fetch of that very record; drop_ahead discards all. Requests go out in list order, and files are
 * still checked and placed one at a time in that order, so nothing the
 * player sees depends on the window.
 *
 * Lifecycle: construct, assign host, port, temp_path, verbose and the sink,
 * open_partials once per run, then fetch (and place) records one at a time.
 * One thread; the sink's callbacks run on it, inside fetch.
 */
#ifndef VELLMORA_TRANSFER_FILE_FETCH_H
#define VELLMORA_TRANSFER_FILE_FETCH_H

#include <cstdint>
#include <cstdio>

#include "http/http_downloader.h"
#include "manifest/file_manifest.h"
#include "manifest/pointer_array.h"
#include "support/bounded_string.h"
#include "transfer/body_check.h"
#include "transfer/fetch_sink.h"
#include "transfer/fetch_path.h"
#include "transfer/fetch_window.h"
#include "transfer/file_assembly.h"
#include "transfer/partial_download.h"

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
    /* The record's by-hash object (root path, "/by-hash/", its SHA-256), asked
     * for first; null asks for request_path only. The transfer hook and the
     * player's messages always get request_path. */
    const char *hash_path;
    /* The installed older version to lend unchanged blocks (a regular file the
     * manifest knows), or null; old_size is the size the manifest records
     * for it. */
    const char *old_file_path;
    int64_t old_size;
    int32_t check_sha256; /* the hash text is the file's SHA-256: check it */
};

/* What send_ahead did with a record. */
enum kvu_ahead_result {
    kvu_ahead_sent = 0,    /* its request is out (or already was) */
    kvu_ahead_skipped = 1, /* this record is not fetched ahead: try the next */
    kvu_ahead_full = 2,    /* the window is full: try again after the next fetch */
};

/* A request sent ahead, for the fetch of record to take; it went to the
 * path a fetch of the same request asks first. */
struct kvu_request_ahead {
    qerl_http_downloader *downloader;
    const kvu_file_manifest_entry *record;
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
    /* 1 when a request to the by-hash object was answered 404 (the plain
     * name was asked then): the server keeps no such objects. */
    int32_t hash_missing;
};

/* The owner's hook that sends the next requests ahead (send_ahead) when a
 * download's turn finds the window with room; it must not fetch. */
typedef void (*kvu_fetch_refill_fn)(void *user);

struct kvu_file_fetcher {
    const char *host;               /* update server, not owned */
    int32_t port;                   /* its TCP port */
    const qerl_server_route *route; /* its scheme and shared connections; null: plain */
    const char *temp_path;          /* the temporary download file, not owned */
    int32_t verbose;                /* announce each download through sink.message */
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
    /* Requests out ahead (or their answers held whole), in list order;
     * ahead_count of them. */
    kvu_request_ahead ahead[KVU_FETCH_AHEAD_MAX];
    int32_t ahead_count;
    /* How many requests may be out at once (the current file's included). */
    kvu_fetch_window window;
    /* Body bytes fetched by the latest plain download. */
    int64_t last_download_bytes;
    /* route with the turn hook that moves the requests ahead on (routed()). */
    qerl_server_route run_route;
    /* Called at a turn when the window has room; null: requests go out only
     * when the owner sends them between fetches. */
    kvu_fetch_refill_fn refill;
    void *refill_user;
    const kvu_file_manifest_entry *in_fetch; /* the record fetch() brings; null between fetches */
    const char *in_fetch_object;             /* its by-hash object's path, or null */
    /* Set when a download's turn saw the server accept a request for a
     * by-hash object: the server keeps them (before the body is in). */
    int32_t object_answered;
    int32_t refilling; /* refill runs: a turn inside it calls no other */
    /* Requests may ride behind others on a connection (HTTP/1.1
     * pipelining): the build allows it and the server has not yet left a
     * request sent that way unanswered. */
    int32_t behind_allowed;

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
     * take, when the window has room (a kvu_ahead_result). current is the
     * record fetched now or next: its request, when out ahead, holds the
     * current file's place of the window, not another. Skipped: a record
     * whose assembly asks for more than the whole file from zero (a partial
     * to resume, an old version to reuse), and every record when a transfer
     * hook is installed. Nothing is reported. */
    int32_t send_ahead(const kvu_file_fetch_request *req, const kvu_file_manifest_entry *current);
    void drop_ahead();
    /* Moves every request out ahead on, without waiting (send_ahead and the
     * downloads' turn hook call it). */
    void advance_ahead();
    /* 1 when another request may go out: one still on its connection for
     * each place of the window but current's, and room for its answer. */
    int32_t has_room(const kvu_file_manifest_entry *current) const;
    /* The request out ahead that another may ride behind (send_behind), or
     * null: none may, the run's riding stopped, or no room for its answer. */
    qerl_http_downloader *carrier() const;
    /* The route every download of this fetcher takes: route (or plain HTTP
     * without one) with the turn hook calling advance_ahead. */
    const qerl_server_route *routed();
    /* 1 when the request for record is out ahead. */
    int32_t is_ahead(const kvu_file_manifest_entry *record) const;
    /* The request out ahead for record, taken out of the window; null when none. */
    qerl_http_downloader *take_ahead(const kvu_file_manifest_entry *record);

    /* The plain road: the whole body of req's record into temp_path (which
     * exists), through the body check already started, from path's current
     * request path (a 404 at the object moves path to the name). Nonzero
     * when the whole body of a 200 response is in the file. */
    int32_t download_file(const kvu_file_fetch_request *req, kvu_fetch_path *path);
};

/* For a test's transfer hook: progress of its one request, and its body. */
void kvu_file_fetch_progress(kvu_file_fetcher *fetcher, int32_t received, int32_t expected);
int32_t kvu_file_fetch_body(kvu_file_fetcher *fetcher, const char *bytes, int32_t count);

#endif
