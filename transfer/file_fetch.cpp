/*
 * One file's fetch (see the header): the choice of road, the plain download
 * into a temporary file made new for it, and the request sent ahead.
 *
 * Safety of the plain road: the game directory is writable by others, so the
 * temporary file is made new before every download (an entry planted under
 * its name is removed, never written through), and the stream that made it
 * is the one written: opening the name again would follow whatever was
 * planted there in between.
 */
#include "transfer/file_fetch.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "http/http_downloader.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "support/diag.h"

enum {
    TEMP_STREAM_BUFFER_SIZE = 64 * 1024, /* bytes; the downloader's blocks are 8 KiB */
    ERROR_TEXT_SIZE = 256,
};

kvu_file_fetcher::kvu_file_fetcher()
    : host(nullptr), port(80), route(nullptr), temp_path(nullptr), verbose(0), sink(),
      transfer(nullptr), transfer_user_data(nullptr), partials(), check(), temp_stream(nullptr),
      ahead(), ahead_count(0), window(), last_download_bytes(0), run_route(), refill(nullptr),
      refill_user(nullptr), in_fetch(nullptr), in_fetch_object(nullptr), object_answered(0),
      refilling(0), behind_allowed(VELLMORA_PIPELINING) {
    kvu_fetch_window_init(&window, KVU_FETCH_WINDOW_CAP);
}

kvu_file_fetcher::~kvu_file_fetcher() {
    drop_ahead();
}

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

void kvu_file_fetcher::open_partials(const VoidPointerArray *list) {
    /* The partials live beside the temporary file: its directory is the
     * text before the last separator ("" for a bare name: the current one). */
    bounded_string directory;
    directory.append(temp_path);
    int32_t cut = 0;
    for (int32_t i = 0; i < directory.length; i++) {
        if (is_separator(directory.text[i]))
            cut = i;
    }
    directory.text[cut] = '\0';
    directory.length = cut;
    partials.open(directory.text);
    partials.keep_only(list);
}

/* True when the record is assembled through a partial slot, not downloaded
 * with one plain request. */
static bool takes_assembly(const kvu_file_fetcher *f, const kvu_file_fetch_request *req) {
    return f->transfer == nullptr && req->check_sha256 &&
           req->record->size >= KVU_PARTIAL_MIN_FILE_SIZE;
}

/* download_file into a temporary file made new for it; 0 when it cannot be made. */
static int32_t download_into_new_temp(kvu_file_fetcher *f, const kvu_file_fetch_request *req,
                                      kvu_fetch_path *path) {
    const char *name = req->record->file_name;
    int os_error = 0;
    if (f->transfer != nullptr) {
        /* The transfer hook writes the file by its name. */
        if (!platform_create_new_file(f->temp_path, &os_error)) {
            kvu_report_file_os_error(name, "has no temporary file", os_error);
            return 0;
        }
        return f->download_file(req, path);
    }
    FILE *out = platform_create_new_stream(f->temp_path, &os_error);
    if (out == nullptr) {
        kvu_report_file_os_error(name, "has no temporary file", os_error);
        return 0;
    }
    char *buffer = static_cast<char *>(malloc(TEMP_STREAM_BUFFER_SIZE));
    if (buffer != nullptr)
        setvbuf(out, buffer, _IOFBF, TEMP_STREAM_BUFFER_SIZE);
    f->temp_stream = out;
    int32_t downloaded = f->download_file(req, path);
    f->temp_stream = nullptr;
    if (fclose(out) != 0 && downloaded) {
        kvu_report_file_os_error(name, "cannot be written", platform_last_error());
        downloaded = 0;
    }
    free(buffer);
    return downloaded;
}

int32_t kvu_file_fetcher::fetch(const kvu_file_fetch_request *req, kvu_file_fetch_result *out) {
    const kvu_file_manifest_entry *e = req->record;
    out->slot = -1;
    out->assembled = 0;
    out->counts = kvu_assembly_counts();
    out->hash_missing = 0;
    out->ready.clear();
    out->ready.append(temp_path);
    check.temp_path = temp_path;
    in_fetch = e;
    in_fetch_object = req->hash_path;
    int64_t fetched = 0;
    int32_t result = -1;
    /* The transfer hook stands in for the network by name. */
    kvu_fetch_path path = {transfer == nullptr ? req->hash_path : nullptr, req->request_path, 0};
    if (takes_assembly(this, req)) {
        /* A request sent ahead for the whole file serves its first range. */
        qerl_http_downloader *whole = take_ahead(e);
        kvu_assembly_job job = {
            e,       host,      port,   routed(), &path, req->old_file_path, req->old_size,
            verbose, &partials, &check, &sink,    whole};
        /* The assembly announces the download itself. */
        result = kvu_assemble_file(&job, &out->ready, &out->slot, &out->counts);
        delete whole;
        if (result >= 0) {
            out->assembled = 1;
            fetched = out->counts.fetched;
        } else {
            out->ready.clear();
            out->ready.append(temp_path);
        }
    }
    if (result < 0) {
        last_download_bytes = 0;
        result = check.start(e, req->check_sha256) &&
                 check.finish(e, download_into_new_temp(this, req, &path));
        fetched = last_download_bytes;
    }
    out->hash_missing = path.hash_missing;
    kvu_fetch_window_file_done(&window, fetched, platform_tick_count());
    in_fetch = nullptr;
    in_fetch_object = nullptr;
    return result;
}

void kvu_file_fetcher::placed(const kvu_file_fetch_result *result) {
    if (result->slot >= 0)
        partials.clear(result->slot); /* its data file is the placed file now */
}

/* The turn hook: requests out move on, and a place freed meanwhile is
 * filled at once rather than after the current file. */
static void advance_requests_ahead(void *user, const qerl_http_downloader *turning) {
    kvu_file_fetcher *f = static_cast<kvu_file_fetcher *>(user);
    if (!f->object_answered && f->in_fetch_object != nullptr && turning->answer_accepted() &&
        strcmp(turning->request_path.c_str(), f->in_fetch_object) == 0)
        f->object_answered = 1;
    f->advance_ahead();
    if (f->refill != nullptr && !f->refilling && f->in_fetch != nullptr &&
        (f->has_room(f->in_fetch) || f->carrier() != nullptr)) {
        f->refilling = 1;
        f->refill(f->refill_user);
        f->refilling = 0;
    }
}

/* The wait hook: the current download waits on its own connection and on
 * every answer still arriving, so those are taken as they come (by the
 * turn that follows) and their connections do not stall with full
 * receive windows while the current file is slow. */
static int32_t wait_for_answers(void *user, qerl_tcp_socket *own, int32_t timeout_ms) {
    kvu_file_fetcher *f = static_cast<kvu_file_fetcher *>(user);
    qerl_tcp_socket *sockets[PLATFORM_SOCKET_WAIT_MAX];
    int32_t count = 0;
    sockets[count++] = own;
    for (int32_t i = 0; i < f->ahead_count && count < PLATFORM_SOCKET_WAIT_MAX; i++) {
        qerl_tcp_socket *c = f->ahead[i].downloader->connection_to_read();
        if (c != nullptr)
            sockets[count++] = c;
    }
    if (count == 1 || own->state != qerl_tcp_socket::connected)
        return QERL_WAIT_OWN;
    int32_t ready = qerl_tcp_socket::wait_readable_any(sockets, count, timeout_ms);
    if (ready == -1)
        return QERL_WAIT_NONE;
    return ready > 0 ? QERL_WAIT_OTHER : QERL_WAIT_OWN;
}

const qerl_server_route *kvu_file_fetcher::routed() {
    run_route = route != nullptr ? *route : qerl_server_route();
    run_route.turn_hook = advance_requests_ahead;
    run_route.turn_hook_user = this;
    run_route.wait_hook = wait_for_answers;
    return &run_route;
}

void kvu_file_fetcher::advance_ahead() {
    for (int32_t i = 0; i < ahead_count; i++) {
        ahead[i].downloader->advance_ahead();
        if (ahead[i].downloader->ride_unanswered)
            behind_allowed = 0;
    }
}

void kvu_file_fetcher::drop_ahead() {
    for (int32_t i = 0; i < ahead_count; i++)
        delete ahead[i].downloader;
    ahead_count = 0;
}

int32_t kvu_file_fetcher::is_ahead(const kvu_file_manifest_entry *record) const {
    for (int32_t i = 0; i < ahead_count; i++) {
        if (ahead[i].record == record)
            return 1;
    }
    return 0;
}

/* The bytes the answers out or held may take: their records' sizes, each
 * at most the ahead buffer a downloader takes an answer into. */
static int64_t ahead_bytes(const kvu_file_fetcher *f) {
    int64_t sum = 0;
    for (int32_t i = 0; i < f->ahead_count; i++) {
        int64_t size = f->ahead[i].record->size;
        sum +=
            size < int64_t(QERL_DOWNLOAD_AHEAD_BUFFER) ? size : int64_t(QERL_DOWNLOAD_AHEAD_BUFFER);
    }
    return sum;
}

int32_t kvu_file_fetcher::has_room(const kvu_file_manifest_entry *current) const {
    /* The current file holds one place of the window, whether its request
     * went out ahead or its fetch makes it; the others on a connection of
     * their own fill the rest. Answers held whole and requests riding
     * behind others hold no place, but memory (fetch_window.h). */
    if (ahead_count >= KVU_FETCH_AHEAD_MAX || ahead_bytes(this) >= KVU_FETCH_AHEAD_BYTES)
        return 0;
    int32_t busy = 0;
    for (int32_t i = 0; i < ahead_count; i++) {
        const qerl_http_downloader *d = ahead[i].downloader;
        busy += ahead[i].record != current && !d->ahead_done() && !d->rides_behind();
    }
    return busy + 1 < window.size;
}

qerl_http_downloader *kvu_file_fetcher::carrier() const {
    if (!behind_allowed || ahead_count >= KVU_FETCH_AHEAD_MAX ||
        ahead_bytes(this) >= KVU_FETCH_AHEAD_BYTES)
        return nullptr;
    /* The one with the fewest requests ahead of it on its connection, so
     * the connections share the requests; the earliest among equals. */
    qerl_http_downloader *best = nullptr;
    int32_t best_depth = KVU_FETCH_BEHIND_MAX;
    for (int32_t i = 0; i < ahead_count; i++) {
        int32_t depth = ahead[i].downloader->can_carry_behind(KVU_FETCH_BEHIND_MAX);
        if (depth > 0 && depth < best_depth) {
            best = ahead[i].downloader;
            best_depth = depth;
        }
    }
    return best;
}

qerl_http_downloader *kvu_file_fetcher::take_ahead(const kvu_file_manifest_entry *record) {
    for (int32_t i = 0; i < ahead_count; i++) {
        if (ahead[i].record != record)
            continue;
        qerl_http_downloader *d = ahead[i].downloader;
        for (int32_t j = i + 1; j < ahead_count; j++)
            ahead[j - 1] = ahead[j];
        ahead_count--;
        return d;
    }
    return nullptr;
}

int32_t kvu_file_fetcher::send_ahead(const kvu_file_fetch_request *req,
                                     const kvu_file_manifest_entry *current) {
    advance_ahead();
    for (int32_t i = 0; i < ahead_count; i++) {
        if (ahead[i].record == req->record)
            return kvu_ahead_sent;
    }
    int32_t room = has_room(current);
    qerl_http_downloader *behind = room ? nullptr : carrier();
    if (!room && behind == nullptr)
        return kvu_ahead_full;
    /* An assembly that resumes or reuses asks for ranges of its own. */
    if (transfer != nullptr || (takes_assembly(this, req) &&
                                (req->old_file_path != nullptr || partials.find(req->record) >= 0)))
        return kvu_ahead_skipped;
    qerl_http_downloader *d = new (std::nothrow) qerl_http_downloader;
    if (d == nullptr)
        return kvu_ahead_full;
    /* Where the fetch will ask first: its download then takes this answer. */
    kvu_fetch_path path = {req->hash_path, req->request_path, 0};
    int32_t sent = d->set_route(host, port, routed()) &&
                   (behind != nullptr ? d->send_behind(behind, host, path.current())
                                      : d->send_ahead(host, path.current()));
    if (!sent) {
        delete d;
        return kvu_ahead_skipped; /* its own fetch tries again */
    }
    ahead[ahead_count].downloader = d;
    ahead[ahead_count].record = req->record;
    ahead_count++;
    return kvu_ahead_sent;
}

/* Sets downloader up to write the body of the record under check into the
 * temporary file (temp_stream, or temp_path by name). */
static void aim_at_temp(kvu_file_fetcher *f, qerl_http_downloader *downloader) {
    downloader->progress_callback = kvu_sink_downloader_progress;
    downloader->user_data = &f->sink;
    if (f->check.active() && f->check.expected_bytes > KVU_BODY_CHUNK_SIZE) {
        /* The pipeline writes (and digests) the body beside the transfer. */
        downloader->body_writer = kvu_body_check_writer;
        downloader->body_writer_user_data = &f->check;
    } else {
        /* A body within one chunk never leaves this thread: the stream writes
         * it and the pipeline only digests it, sparing a descriptor. */
        downloader->body_observer = kvu_body_check_observer;
        downloader->body_observer_user_data = &f->check;
    }
    /* Every record, hashed or not: a body longer than its record is refused
     * before the excess reaches the disk. */
    downloader->max_body_bytes = f->check.expected_bytes;
    if (f->temp_stream != nullptr)
        downloader->output_stream = f->temp_stream;
}

int32_t kvu_file_fetcher::download_file(const kvu_file_fetch_request *req, kvu_fetch_path *path) {
    if (verbose) {
        bounded_string msg;
        msg.append("Starting download of file '").append(req->request_path).append("'.");
        kvu_sink_message(&sink, msg.text);
    }
    if (transfer != nullptr)
        return transfer(transfer_user_data, this, host, port, req->request_path, temp_path);

    /* The request may have gone out ahead (send_ahead): its downloader then
     * takes the answer. A 404 at the by-hash object asks once more, by name,
     * on a fresh downloader: nothing of the first answer reached the file. */
    qerl_http_downloader *sent = take_ahead(req->record);
    int32_t result = 0;
    for (int32_t attempt = 0; attempt < 2; attempt++) {
        qerl_http_downloader local;
        qerl_http_downloader &downloader = attempt == 0 && sent != nullptr ? *sent : local;
        aim_at_temp(this, &downloader);
        path->prepare(&downloader);
        if (!downloader.set_route(host, port, routed()))
            break;
        if (temp_stream != nullptr)
            result = downloader.download(host, path->current());
        else
            result = downloader.download(host, path->current(), temp_path);
        kvu_sink_request_end(&sink);
        last_download_bytes = downloader.bytes_received;
        if (downloader.ride_unanswered)
            behind_allowed = 0;
        /* The check then reports the refused body as longer than its record. */
        if (downloader.body_too_long)
            check.mark_too_long();
        if (result || !path->fell_back(&downloader))
            break;
    }
    delete sent;
    return result;
}

void kvu_file_fetch_progress(kvu_file_fetcher *fetcher, int32_t received, int32_t expected) {
    kvu_sink_request_progress(&fetcher->sink, received, expected);
}

int32_t kvu_file_fetch_body(kvu_file_fetcher *fetcher, const char *bytes, int32_t count) {
    return fetcher->check.take_body(bytes, count);
}
