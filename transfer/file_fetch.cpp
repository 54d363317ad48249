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
#include <new>

#include "http/http_downloader.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/diag.h"

enum {
    TEMP_STREAM_BUFFER_SIZE = 64 * 1024, /* bytes; the downloader's blocks are 8 KiB */
    ERROR_TEXT_SIZE = 256,
};

kvu_file_fetcher::kvu_file_fetcher()
    : host(nullptr), port(80), temp_path(nullptr), verbose(0), sink(), transfer(nullptr),
      transfer_user_data(nullptr), partials(), check(), temp_stream(nullptr), ahead(nullptr),
      ahead_record(nullptr) {}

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

/* Level-2 diagnostic naming the file, the failed step and the system's reason. */
static void report_os_error(const char *name, const char *step, int os_error) {
    char text[ERROR_TEXT_SIZE];
    bounded_string msg;
    msg.append("Error in kvu_updater::update_files(), file '").append(name).append("' ");
    msg.append(step).append(": ").append(platform_error_text(os_error, text, sizeof text));
    diag_print(msg.text, DIAG_ERROR);
}

/* True when the record is assembled through a partial slot, not downloaded
 * with one plain request. */
static bool takes_assembly(const kvu_file_fetcher *f, const kvu_file_fetch_request *req) {
    return f->transfer == nullptr && req->check_sha256 &&
           req->record->size >= KVU_PARTIAL_MIN_FILE_SIZE;
}

/* download_file into a temporary file made new for it; 0 when it cannot be made. */
static int32_t download_into_new_temp(kvu_file_fetcher *f, const kvu_file_fetch_request *req) {
    const char *name = req->record->file_name;
    int os_error = 0;
    if (f->transfer != nullptr) {
        /* The transfer hook writes the file by its name. */
        if (!platform_create_new_file(f->temp_path, &os_error)) {
            report_os_error(name, "has no temporary file", os_error);
            return 0;
        }
        return f->download_file(req);
    }
    FILE *out = platform_create_new_stream(f->temp_path, &os_error);
    if (out == nullptr) {
        report_os_error(name, "has no temporary file", os_error);
        return 0;
    }
    char *buffer = static_cast<char *>(malloc(TEMP_STREAM_BUFFER_SIZE));
    if (buffer != nullptr)
        setvbuf(out, buffer, _IOFBF, TEMP_STREAM_BUFFER_SIZE);
    f->temp_stream = out;
    int32_t downloaded = f->download_file(req);
    f->temp_stream = nullptr;
    if (fclose(out) != 0 && downloaded) {
        report_os_error(name, "cannot be written", platform_last_error());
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
    out->ready.clear();
    out->ready.append(temp_path);
    check.temp_path = temp_path;
    if (takes_assembly(this, req)) {
        drop_ahead(); /* an assembly makes its own requests */
        kvu_assembly_job job = {
            e,         host,   port, req->request_path, req->old_file_path, req->old_size, verbose,
            &partials, &check, &sink};
        /* The assembly announces the download itself. */
        int32_t assembled = kvu_assemble_file(&job, &out->ready, &out->slot, &out->counts);
        if (assembled >= 0) {
            out->assembled = 1;
            return assembled;
        }
        out->ready.clear();
        out->ready.append(temp_path);
    }
    if (!check.start(e, req->check_sha256))
        return 0;
    return check.finish(e, download_into_new_temp(this, req));
}

void kvu_file_fetcher::placed(const kvu_file_fetch_result *result) {
    if (result->slot >= 0)
        partials.clear(result->slot); /* its data file is the placed file now */
}

void kvu_file_fetcher::drop_ahead() {
    delete ahead;
    ahead = nullptr;
    ahead_record = nullptr;
}

void kvu_file_fetcher::send_ahead(const kvu_file_fetch_request *req) {
    drop_ahead();
    if (transfer != nullptr || takes_assembly(this, req))
        return;
    qerl_http_downloader *d = new (std::nothrow) qerl_http_downloader;
    if (d == nullptr)
        return;
    if (!d->set_connection(host, port, 0) || !d->send_ahead(host, req->request_path)) {
        delete d;
        return;
    }
    ahead = d;
    ahead_record = req->record;
}

int32_t kvu_file_fetcher::download_file(const kvu_file_fetch_request *req) {
    const char *request_path = req->request_path;
    if (verbose) {
        bounded_string msg;
        msg.append("Starting download of file '").append(request_path).append("'.");
        kvu_sink_message(&sink, msg.text);
    }
    if (transfer != nullptr)
        return transfer(transfer_user_data, this, host, port, request_path, temp_path);

    /* The request may have gone out ahead (send_ahead): its downloader then
     * takes the answer. */
    qerl_http_downloader local;
    qerl_http_downloader &downloader =
        ahead != nullptr && ahead_record == req->record ? *ahead : local;
    downloader.progress_callback = kvu_sink_downloader_progress;
    downloader.user_data = &sink;
    if (check.active() && check.expected_bytes > KVU_BODY_CHUNK_SIZE) {
        /* The pipeline writes (and digests) the body beside the transfer. */
        downloader.body_writer = kvu_body_check_writer;
        downloader.body_writer_user_data = &check;
    } else {
        /* A body within one chunk never leaves this thread: the stream writes
         * it and the pipeline only digests it, sparing a descriptor. */
        downloader.body_observer = kvu_body_check_observer;
        downloader.body_observer_user_data = &check;
    }
    /* Every record, hashed or not: a body longer than its record is refused
     * before the excess reaches the disk. */
    downloader.max_body_bytes = check.expected_bytes;
    if (!downloader.set_connection(host, port, 0))
        return 0;
    int32_t result;
    if (temp_stream != nullptr) {
        downloader.output_stream = temp_stream;
        result = downloader.download(host, request_path);
    } else {
        result = downloader.download(host, request_path, temp_path);
    }
    kvu_sink_request_end(&sink);
    /* The check then reports the refused body as longer than its record. */
    if (downloader.body_too_long)
        check.mark_too_long();
    return result;
}

void kvu_file_fetch_progress(kvu_file_fetcher *fetcher, int32_t received, int32_t expected) {
    kvu_sink_request_progress(&fetcher->sink, received, expected);
}

int32_t kvu_file_fetch_body(kvu_file_fetcher *fetcher, const char *bytes, int32_t count) {
    return fetcher->check.take_body(bytes, count);
}
