/*
 * File assembly (see file_assembly.h): one pass front to back over the new
 * file's segments, each either copied from a local file or fetched as a byte
 * range into the same stream, every byte through the updater's body check.
 *
 * Every byte, copied or fetched, is handed to the body check's pipeline
 * (kvu_body_check::take_write), which writes it into the data file and
 * digests it on threads of its own while the next bytes are read or
 * received; the stream a.out itself writes nothing.
 *
 * Invariant while a file is assembled: a.written bytes have been handed to
 * the pipeline, in file order, and they are the first a.written bytes the
 * body check has seen (so the digest covers exactly the file's bytes); once
 * the check is finished, the data file holds them (fewer only after a failed
 * write, which fails the check).
 */
#include "transfer/file_assembly.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_downloader.h"
#include "platform/file_system.h"
#include "support/diag.h"
#include "transfer/block_index.h"
#include "transfer/delta_plan.h"

namespace {

/* Bytes read from a local file at a time before the pipeline takes them. */
enum { COPY_BLOCK_SIZE = 256 * 1024 };

/* How one step of the assembly ended. */
enum step_result {
    STEP_OK = 0,
    STEP_FAILED = 1,  /* transfer or read ended early: the bytes so far are kept */
    STEP_RESTART = 2, /* the server ignored a range: start over with a plain request */
    STEP_BROKEN = 3,  /* the bytes can no longer make the record's file */
};

struct assembly {
    const kvu_assembly_job *job;
    const kvu_file_manifest_entry *e;
    kvu_body_check *check;
    FILE *out;
    int64_t written; /* bytes handed to the pipeline for out, all seen by the body check */
    kvu_assembly_counts *counts;
    bool whole_ahead_used; /* the request sent ahead has had its answer taken */
};

/* Makes path new and empty as the assembly's output; 0 when it cannot be made. */
int32_t open_out(assembly *a, const char *path) {
    a->out = platform_create_new_stream(path);
    return a->out != nullptr ? 1 : 0;
}

void report(const assembly *a, const char *problem) {
    bounded_string msg;
    msg.append("Error in kvu_updater::download_file(), file '").append(a->e->file_name);
    msg.append("' ").append(problem);
    diag_print(msg.text, DIAG_ERROR);
}

/* Appends length bytes of from, starting at offset, to the file. */
step_result copy_range(assembly *a, FILE *from, int64_t offset, int64_t length) {
    /* Offsets stay below 2^31: records state their size in 32 bits. */
    if (offset < 0 || offset > INT32_MAX || fseek(from, long(offset), SEEK_SET) != 0)
        return STEP_FAILED;
    char *buffer = static_cast<char *>(malloc(COPY_BLOCK_SIZE));
    if (buffer == nullptr)
        return STEP_FAILED;
    step_result result = STEP_OK;
    while (length > 0 && result == STEP_OK) {
        size_t want = length < COPY_BLOCK_SIZE ? size_t(length) : size_t(COPY_BLOCK_SIZE);
        size_t got = fread(buffer, 1, want, from);
        if (got == 0) {
            result = STEP_FAILED;
        } else {
            a->written += int64_t(got);
            length -= int64_t(got);
            /* 0: a failed write or digest, or more than the record states. */
            if (!a->check->take_write(a->out, buffer, int32_t(got)))
                result = STEP_BROKEN;
        }
    }
    free(buffer);
    return result;
}

/* Appends the server's bytes [first, last] of the file; the whole file is
 * asked for with a plain request, as without partials. A 404 at the by-hash
 * object (nothing taken) asks the name once more. */
step_result fetch_range(assembly *a, int64_t first, int64_t last) {
    const kvu_assembly_job *job = a->job;
    int64_t size = a->e->size;
    bool whole = first == 0 && last == size - 1;
    for (;;) {
        qerl_http_downloader local;
        /* The request sent ahead asked for the whole file; it serves only that. */
        bool ahead = whole && job->whole_ahead != nullptr && !a->whole_ahead_used;
        qerl_http_downloader &d = ahead ? *job->whole_ahead : local;
        a->whole_ahead_used = a->whole_ahead_used || ahead;
        d.progress_callback = kvu_sink_downloader_progress;
        d.user_data = const_cast<kvu_fetch_sink *>(job->sink);
        d.body_writer = kvu_body_check_writer;
        d.body_writer_user_data = a->check;
        d.output_stream = a->out;
        if (whole) {
            d.max_body_bytes = size;
        } else {
            d.range_first = first;
            d.range_last = last;
            d.range_total = size;
        }
        job->path->prepare(&d);
        int ok = d.set_route(job->host, job->port, job->route) &&
                 d.download(job->host, job->path->current());
        kvu_sink_request_end(job->sink);
        a->written += d.bytes_received;
        a->counts->fetched += d.bytes_received;
        if (ok)
            return STEP_OK;
        if (job->path->fell_back(&d))
            continue;
        if (d.range_ignored)
            return STEP_RESTART;
        /* A range answer longer than its range is only a wrong answer (what
         * came within the range is kept); a whole body longer than the record
         * breaks it. */
        if ((whole && d.body_too_long) || a->check->body_bytes > a->check->expected_bytes) {
            /* The check then reports the refused body as longer than its record. */
            a->check->mark_too_long();
            return STEP_BROKEN;
        }
        return STEP_FAILED;
    }
}

/* Copies the slot's kept bytes (at most the record's size) into the new data
 * file; a kept file that reads short yields what it had. */
void copy_kept_prefix(assembly *a, const kvu_partial_store *store, int32_t slot, int64_t kept) {
    bounded_string path;
    store->data_path(slot, store->slots[slot].generation, &path);
    FILE *in = nullptr;
    int64_t size = 0;
    if (platform_open_regular(path.text, &in, &size) != PLATFORM_OPEN_REGULAR)
        return;
    copy_range(a, in, 0, kept < size ? kept : size);
    a->counts->resumed = a->written;
    fclose(in);
}

/* Makes the slot's data file of generation new again, empty, with the check
 * started over. 0 when the file cannot be made. */
int32_t start_over(assembly *a, const char *path) {
    if (a->out != nullptr)
        fclose(a->out);
    a->written = 0;
    open_out(a, path);
    a->counts->resumed = 0;
    a->counts->reused = 0;
    kvu_sink_plan(a->job->sink, a->e->size);
    return a->out != nullptr && a->check->start(a->e, 1);
}

/* Fetches everything from a->written on. */
step_result fetch_rest(assembly *a) {
    if (a->written >= a->e->size)
        return STEP_OK;
    return fetch_range(a, a->written, a->e->size - 1);
}

/* The block index in memory while it arrives, bounded by KVU_BLOCK_INDEX_MAX_BYTES. */
struct index_bytes {
    unsigned char *bytes;
    size_t size, capacity;
};

int32_t take_index_bytes(void *user_data, const char *bytes, int32_t count) {
    index_bytes *b = static_cast<index_bytes *>(user_data);
    if (b->size + size_t(count) > b->capacity) {
        size_t capacity = b->capacity == 0 ? 64 * 1024 : b->capacity * 2;
        while (capacity < b->size + size_t(count))
            capacity *= 2;
        if (capacity > KVU_BLOCK_INDEX_MAX_BYTES)
            capacity = KVU_BLOCK_INDEX_MAX_BYTES;
        void *grown = realloc(b->bytes, capacity);
        if (grown == nullptr || b->size + size_t(count) > capacity)
            return 0;
        b->bytes = static_cast<unsigned char *>(grown);
        b->capacity = capacity;
    }
    memcpy(b->bytes + b->size, bytes, size_t(count));
    b->size += size_t(count);
    return 1;
}

/* Fetches and parses the server's block index of the record; 1 when it
 * describes exactly this version. A missing or faulty index is only a
 * reason to fetch the file whole. The index of a by-hash object lies beside
 * it: the publisher writes both for every file large enough for an index,
 * so a 404 there is a server without objects, and the name's index is
 * asked for (and the file's other requests go to the name). */
int32_t fetch_block_index(assembly *a, kvu_block_index *index) {
    const kvu_assembly_job *job = a->job;
    index_bytes b = {nullptr, 0, 0};
    int ok = 0;
    for (;;) {
        bounded_string path;
        path.append(job->path->current()).append(KVU_BLOCK_INDEX_SUFFIX);
        qerl_http_downloader d;
        d.data_callback = take_index_bytes;
        d.user_data = &b;
        d.max_body_bytes = KVU_BLOCK_INDEX_MAX_BYTES;
        d.quiet_not_found = 1; /* an index is optional: one line says it is absent */
        ok = d.set_route(job->host, job->port, job->route) && d.download(job->host, path.text);
        kvu_sink_fetched_aside(job->sink, d.bytes_received);
        a->counts->fetched += d.bytes_received;
        if (ok || !job->path->fell_back(&d)) {
            if (d.not_found) {
                bounded_string msg;
                msg.append("kvu_updater::download_file() - file '").append(a->e->file_name);
                msg.append("': the server has no block index, so it is fetched whole.");
                diag_print(msg.text, DIAG_TRACE);
            }
            break;
        }
    }
    ok = ok && kvu_block_index_parse(b.bytes, b.size, a->e->size, a->e->hash, index);
    free(b.bytes);
    return ok;
}

/* Bytes the plan fetches from a->written on. */
int64_t fetch_bytes_from(const kvu_delta_plan *plan, int64_t from) {
    int64_t total = 0;
    for (int32_t i = 0; i < plan->count; i++) {
        const kvu_delta_segment &s = plan->segments[i];
        int64_t start = s.target_offset > from ? s.target_offset : from;
        if (s.source_offset < 0 && s.target_offset + s.length > start)
            total += s.target_offset + s.length - start;
    }
    return total;
}

/* Follows the plan from a->written on: reused segments copied from the old
 * file, the others fetched as ranges. An old file that reads short (changed
 * since the plan) is left for the server: the rest is fetched. */
step_result follow_plan(assembly *a, const kvu_delta_plan *plan, FILE *old_file) {
    for (int32_t i = 0; i < plan->count; i++) {
        const kvu_delta_segment &s = plan->segments[i];
        int64_t end = s.target_offset + s.length;
        if (end <= a->written)
            continue;
        int64_t skip = a->written - s.target_offset; /* > 0 only for the first one */
        if (skip < 0)
            return STEP_BROKEN; /* a plan with a hole: cannot happen, never write past it */
        step_result r;
        if (s.source_offset < 0) {
            r = fetch_range(a, a->written, end - 1);
        } else {
            int64_t before = a->written;
            r = copy_range(a, old_file, s.source_offset + skip, s.length - skip);
            a->counts->reused += a->written - before;
            if (r == STEP_FAILED) {
                kvu_sink_plan(a->job->sink, a->e->size - a->written);
                return fetch_rest(a);
            }
        }
        if (r != STEP_OK)
            return r;
    }
    return STEP_OK;
}

/* The new file from a->written on: a plan reusing the installed old version
 * where the server's block index allows, else the rest fetched. */
step_result assemble_rest(assembly *a, const char *old_file_path) {
    kvu_block_index index = {};
    kvu_delta_plan plan = {};
    FILE *old_file = nullptr;
    int64_t old_size = 0;
    bool planned =
        old_file_path != nullptr && a->written < a->e->size &&
        a->e->size >= KVU_BLOCK_INDEX_MIN_FILE_SIZE && fetch_block_index(a, &index) &&
        kvu_delta_plan_make(&index, old_file_path, a->job->old_size, &plan) &&
        platform_open_regular(old_file_path, &old_file, &old_size) == PLATFORM_OPEN_REGULAR;
    kvu_block_index_free(&index);
    step_result result;
    if (planned) {
        kvu_sink_plan(a->job->sink, fetch_bytes_from(&plan, a->written));
        result = follow_plan(a, &plan, old_file);
    } else {
        kvu_sink_plan(a->job->sink, a->e->size - a->written);
        result = fetch_rest(a);
    }
    if (old_file != nullptr)
        fclose(old_file);
    kvu_delta_plan_free(&plan);
    return result;
}

/* Closes the data file; STEP_FAILED when its last bytes could not be written. */
step_result close_out(assembly *a) {
    int closed = fclose(a->out) == 0;
    a->out = nullptr;
    if (!closed)
        report(a, "cannot be written to its partial file.");
    return closed ? STEP_OK : STEP_FAILED;
}

/* The body of kvu_assemble_file once the slot is chosen: 1 ready, 0 failed,
 * -1 when the data file or its state cannot be made (nothing kept). */
int32_t build_file(assembly *a, kvu_partial_store *store, int32_t k, int64_t kept,
                   int32_t generation, const char *path, const char *old_file_path) {
    const kvu_file_manifest_entry *e = a->e;
    kvu_body_check *check = a->check;
    kvu_assembly_counts *counts = a->counts;
    if (!open_out(a, path) || !check->start(e, 1)) {
        if (a->out != nullptr)
            fclose(a->out);
        platform_remove_file(path);
        return -1;
    }
    if (kept > 0)
        copy_kept_prefix(a, store, k, kept);
    /* From here the new data file is the partial: its state names it. */
    if (fflush(a->out) != 0 || !store->commit(k, e, generation)) {
        fclose(a->out);
        platform_remove_file(path);
        return -1;
    }
    if (a->job->verbose) {
        bounded_string msg;
        msg.append("Starting download of file '").append(a->job->path->name_path).append("'.");
        kvu_sink_message(a->job->sink, msg.text);
    }
    step_result result = assemble_rest(a, old_file_path);
    if (result == STEP_RESTART)
        result = start_over(a, path) ? fetch_rest(a) : STEP_FAILED;
    if (a->out != nullptr && close_out(a) != STEP_OK && result == STEP_OK)
        result = STEP_FAILED;
    bool local_bytes = counts->resumed + counts->reused > 0;
    int32_t checked = check->finish(e, result == STEP_OK);
    if (!checked && result == STEP_OK && local_bytes) {
        /* Kept or reused bytes were not what the index or the partial said:
         * once, the whole file from the server. */
        report(a, "is downloaded in full after a failed check of reused bytes.");
        result = start_over(a, path) ? fetch_rest(a) : STEP_FAILED;
        if (a->out != nullptr && close_out(a) != STEP_OK && result == STEP_OK)
            result = STEP_FAILED;
        checked = check->finish(e, result == STEP_OK);
    }
    if (checked)
        return 1;
    /* A transfer cut short keeps its bytes for the next attempt; a file that
     * failed its check, or whose body broke the record, is of no use. */
    if (result != STEP_FAILED || check->body_bytes > e->size || a->written == 0)
        store->clear(k);
    return 0;
}

} // namespace

int32_t kvu_assemble_file(const kvu_assembly_job *job, bounded_string *ready, int32_t *slot,
                          kvu_assembly_counts *counts) {
    const kvu_file_manifest_entry *e = job->e;
    kvu_partial_store *store = job->store;
    *counts = kvu_assembly_counts();
    int32_t k = store->claim(e);
    if (k < 0)
        return -1;
    bool resuming = store->find(e) == k;
    int64_t kept = resuming ? store->kept_bytes(k) : 0;
    if (kept > e->size)
        kept = 0; /* more than the file: not a prefix of it */
    int32_t generation = resuming ? 1 - store->slots[k].generation : 0;
    bounded_string path;
    store->data_path(k, generation, &path);

    assembly a = {job, e, job->check, nullptr, 0, counts, false};
    int32_t result = build_file(&a, store, k, kept, generation, path.text, job->old_file_path);
    if (result == 1) {
        ready->clear();
        ready->append(path.text);
        *slot = k;
    }
    return result;
}
