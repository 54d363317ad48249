/*
 * The per-file half of kvu_updater: every listed file is downloaded into the
 * temporary file, renamed over the old version in one step, and the manifest
 * records the list's hash and size. A file that fails anywhere is counted and
 * skipped; only an unwriteable temporary file or destination directory stops
 * the run (result 5).
 *
 * Safety: a listed name is used only when it stays inside the destination
 * directory (no leading separator, no drive colon, no ".." component), and
 * the request path percent-encodes every byte that could change the meaning
 * of the request line. The game directory is writable by others, so:
 * - the temporary file is made new before every download (an entry planted
 *   under its name is removed, never written through);
 * - a directory link inside a name is followed only in an ordinary run (a
 *   player may have moved a folder elsewhere); with refuse_directory_links
 *   (administrator rights) any link in the name refuses the record;
 * - the last component is never followed: the rename replaces a link there;
 * - a replaced file lends only the 0777 bits of a regular old file.
 * The rename over the old version is the only step that changes it, so a
 * failed replace keeps the old version, and the temporary file is left
 * writable for the next download.
 *
 * Durability: a placed file's name joins unsynced_names; before every
 * manifest save, make_placed_files_durable flushes them in one pass and
 * drops from the manifest any whose data or entry cannot be made durable,
 * so the manifest never vouches for a file a power cut could empty.
 *
 * Verified files: when a record's hash text is a SHA-256 (64 lowercase hex
 * digits), the downloader hands every body block to on_file_body, which
 * digests and counts it as it is written; a body longer than the record's
 * size stops the download at once. After the transfer, a size or digest
 * that differs from the record makes the file a failed download: the
 * temporary file is removed and the installed file stays as it was.
 *
 * Partial files: a SHA-256 record is not downloaded into the temporary file
 * but assembled in a slot of the partial store (file_assembly.h): a transfer
 * that ends early keeps its bytes there for the next attempt or run, which
 * asks only for the rest; an installed older version lends the blocks the
 * server's block index says are unchanged. The assembled file is checked
 * like a downloaded one and placed by the same rename; its slot is cleared
 * once it is placed. Only when no slot can be had (or a test's transfer is
 * installed) does such a record take the temporary file.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "http/http_downloader.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/file_permissions.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "support/directories.h"
#include "support/text_copy.h"
#include "transfer/file_assembly.h"
#include "manifest/sha256_text.h"
#include "transfer/partial_download.h"
#include "updater/updater.h"

enum {
    PRIVATE_DIRECTORY_MODE = 0700,
    WRITABLE_TEMP_MODE = 0600,           /* the temporary file's mode after a failed replace */
    TEMP_STREAM_BUFFER_SIZE = 64 * 1024, /* bytes; the downloader's blocks are 8 KiB */
    ERROR_TEXT_SIZE = 256,
};

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

/* True when name would place a file outside the destination directory. */
static bool leaves_destination(const char *name) {
    if (is_separator(name[0]))
        return true;
    for (const char *p = name; *p != '\0'; p++) {
        if (*p == ':')
            return true;
    }
    const char *component = name;
    for (const char *p = name;; p++) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return true;
            if (*p == '\0')
                return false;
            component = p + 1;
        }
    }
}

/*
 * Appends name to a request path. Bytes that would end or split the request
 * line (blanks, control characters), start a query or fragment, or be taken
 * as an escape, and every non-ASCII byte, are sent percent-encoded; servers
 * decode them back to the same name.
 */
static void append_url_path(bounded_string &out, const char *name) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
        unsigned char c = *p;
        if (c <= 0x20 || c >= 0x7F || c == '%' || c == '?' || c == '#' || c == '"') {
            out.append_char('%');
            out.append_char(hex[c >> 4]);
            out.append_char(hex[c & 15]);
        } else {
            out.append_char(char(c));
        }
    }
}

/* The request path of a listed file: the root path, "/", the encoded name. */
static void build_request_path(bounded_string &out, const char *root_path, const char *file_name) {
    out.append(root_path);
    if (file_name[0] != '/')
        out.append("/");
    append_url_path(out, file_name);
}

static void report_download_start(kvu_updater *u, const char *request_path) {
    if (!u->verbose)
        return;
    bounded_string msg;
    msg.append("Starting download of file '").append(request_path).append("'.");
    u->send_message(msg.text);
}

static void send_file_message(kvu_updater *u, const char *name, const char *ending) {
    bounded_string msg;
    msg.append("Unable to update file '").append(name).append(ending);
    u->send_message(msg.text);
}

/* Level-2 diagnostic naming the file, the failed step and the system's reason. */
static void report_os_error(const char *name, const char *step, int os_error) {
    char text[ERROR_TEXT_SIZE];
    bounded_string msg;
    msg.append("Error in kvu_updater::update_files(), file '").append(name).append("' ");
    msg.append(step).append(": ").append(platform_error_text(os_error, text, sizeof text));
    diag_print(msg.text, DIAG_ERROR);
}

/*
 * Renames from (the temporary file or an assembled partial) over
 * destination, with the 0777 bits of a
 * regular old version. 1 when placed; else the failure message was sent,
 * the right counter bumped, and the old version is as it was. A directory
 * at destination is an old version that cannot be removed.
 */
static int32_t place_file(kvu_updater *u, const char *from, const char *destination,
                          const char *name) {
    platform_entry_kind old_kind = platform_lstat_kind(destination);
    if (old_kind == PLATFORM_ENTRY_DIRECTORY) {
        send_file_message(u, name, "' - cannot remove old version.");
        u->stats.failed_save_file_count++;
        return 0;
    }
    /* A new file (the common case in a fresh installation) costs one status call. */
    int32_t old_mode = 0;
    bool had_old =
        old_kind == PLATFORM_ENTRY_REGULAR && platform_get_file_mode(destination, &old_mode) != 0;
    if (had_old)
        platform_set_file_mode(from, old_mode);
    int os_error = 0;
    if (!platform_replace_file(from, destination, &os_error)) {
        /* A read-only mode taken from the old file must not stop the next download. */
        if (had_old)
            platform_set_file_mode(from, WRITABLE_TEMP_MODE);
        report_os_error(name, "cannot replace the old version", os_error);
        send_file_message(u, name,
                          platform_error_is_in_use(os_error)
                              ? "' - another program is using it.  Close that program (or the "
                                "game) and start the launcher again."
                              : "' - cannot write new version.");
        u->stats.failed_save_file_count++;
        return 0;
    }
    return 1;
}

/* Keeps name until the next durability pass; 0 when memory is short. */
static int32_t remember_unsynced(kvu_updater *u, const char *name) {
    char *copy = dup_text(name);
    if (copy == nullptr)
        return 0;
    if (!u->unsynced_names.push(copy)) {
        free_text(&copy);
        return 0;
    }
    return 1;
}

/* Takes a placed file back out of the manifest and the counts. */
static void forget_placed_file(kvu_updater *u, const char *name) {
    const kvu_file_manifest_entry *e = u->manifest.find(name);
    if (e == nullptr)
        return; /* a name listed twice: already taken out */
    u->stats.saved_bytes -= e->size;
    u->stats.successfully_saved_file_count--;
    u->stats.failed_save_file_count++;
    u->manifest.remove_entry(name);
    send_file_message(u, name, "' - cannot write new version.");
}

void kvu_updater::make_placed_files_durable() {
    platform_sync_batch batch = {};
    for (int32_t i = 0; i < unsynced_names.count; i++) {
        char *name = static_cast<char *>(unsynced_names.get(i));
        bounded_string path;
        if (destination_path != nullptr && destination_path[0] != '\0')
            path.append(destination_path).append("/");
        path.append(name);
        int os_error = 0;
        if (!platform_sync_batch_add(&batch, path.text, &os_error)) {
            report_os_error(name, "cannot be made durable", os_error);
            forget_placed_file(this, name);
        }
        free_text(&name);
    }
    unsynced_names.clear();
}

static void report_check(const char *name, const char *problem) {
    bounded_string msg;
    msg.append("Error in kvu_updater::download_file(), file '").append(name).append("' ");
    msg.append(problem);
    diag_print(msg.text, DIAG_ERROR);
}

/* Opens the file's body pipeline, digesting for a SHA-256 record; 1 when the
 * file may be downloaded, 0 when its record cannot be checked (no digest).
 * Without a pipeline an unchecked file is written by the stream itself. */
static int32_t begin_file_check(kvu_updater *u, const kvu_file_manifest_entry *e) {
    u->file_body_bytes = 0;
    u->file_expected_bytes = e->size;
    int32_t check = u->checks_sha256(e);
    if (u->file_body.begin(check) || !check)
        return 1;
    report_check(e->file_name, "cannot be checked: no SHA-256 digest available.");
    return 0;
}

/* Ends the check: 1 only when the transfer succeeded, every byte reached the
 * temporary file and, for a SHA-256 record, the size and digest match. A
 * file that fails here leaves no temporary file behind. */
static int32_t end_file_check(kvu_updater *u, const kvu_file_manifest_entry *e,
                              int32_t downloaded) {
    if (!u->file_body.active())
        return downloaded;
    int32_t checked = u->file_body.digesting();
    unsigned char digest[KVU_BODY_DIGEST_SIZE];
    int os_error = 0;
    int32_t outcome = u->file_body.finish(digest, &os_error);

    bounded_string problem;
    if (checked && u->file_body_bytes > e->size) {
        problem.append_format("is longer than the %d bytes its record states.", int(e->size));
    } else if (!downloaded) {
        return 0;
    } else if (outcome == kvu_body_write_failed) {
        char text[ERROR_TEXT_SIZE];
        problem.append("cannot be written: ")
            .append(platform_error_text(os_error, text, sizeof text));
    } else if (!checked) {
        return 1;
    } else if (u->file_body_bytes != e->size) {
        problem.append_format("has %lld bytes, its record states %d.",
                              (long long)u->file_body_bytes, int(e->size));
    } else if (outcome != kvu_body_done) {
        problem.append("cannot be checked: the SHA-256 digest failed.");
    } else {
        char hex[65];
        kvu_sha256_hex(digest, hex);
        if (strcmp(hex, e->hash) == 0)
            return 1;
        problem.append("does not match the SHA-256 of its record.");
    }
    report_check(e->file_name, problem.text);
    platform_remove_file(u->temp_download_file);
    return 0;
}

int32_t kvu_updater::start_file_check(const kvu_file_manifest_entry *e) {
    return begin_file_check(this, e);
}

int32_t kvu_updater::finish_file_check(const kvu_file_manifest_entry *e, int32_t downloaded) {
    return end_file_check(this, e, downloaded);
}

/*
 * Makes the directories of destination (a file path). Lists name the files
 * of one directory together, so the directory of the previous file is
 * remembered and not walked again: a run of 2,000 small files spares a
 * mkdir per component and file. 1 when the directories exist.
 */
static int32_t make_directories(kvu_updater *u, const bounded_string &destination) {
    int32_t directory_length = destination.length;
    while (directory_length > 0 && !is_separator(destination.text[directory_length - 1]))
        directory_length--;
    bounded_string &last = u->last_made_directory;
    if (directory_length > 0 && directory_length == last.length &&
        memcmp(destination.text, last.text, size_t(directory_length)) == 0)
        return 1;
    last.clear();
    if (!qerl_recursive_mkdir(destination.text, PRIVATE_DIRECTORY_MODE, nullptr))
        return 0;
    for (int32_t i = 0; i < directory_length; i++)
        last.append_char(destination.text[i]);
    return 1;
}

/*
 * download_file into a temporary file made new for it; 0 when it cannot be
 * made. The stream that made the file is the one written: opening the name
 * again would follow whatever was planted there in between.
 */
static int32_t download_into_new_temp(kvu_updater *u, const char *host, const char *root_path,
                                      const char *name) {
    int os_error = 0;
    if (u->file_transfer != nullptr) {
        /* The transfer hook writes the file by its name. */
        if (!platform_create_new_file(u->temp_download_file, &os_error)) {
            report_os_error(name, "has no temporary file", os_error);
            return 0;
        }
        return u->download_file(host, root_path, name);
    }
    FILE *out = platform_create_new_stream(u->temp_download_file, &os_error);
    if (out == nullptr) {
        report_os_error(name, "has no temporary file", os_error);
        return 0;
    }
    char *buffer = static_cast<char *>(malloc(TEMP_STREAM_BUFFER_SIZE));
    if (buffer != nullptr)
        setvbuf(out, buffer, _IOFBF, TEMP_STREAM_BUFFER_SIZE);
    u->temp_stream = out;
    int32_t downloaded = u->download_file(host, root_path, name);
    u->temp_stream = nullptr;
    if (fclose(out) != 0 && downloaded) {
        report_os_error(name, "cannot be written", platform_last_error());
        downloaded = 0;
    }
    free(buffer);
    return downloaded;
}

/* The installed older version of e at destination, worth reusing blocks of:
 * the manifest knows the name and a regular file is there. Else null. */
static const char *installed_old_version(const kvu_updater *u, const kvu_file_manifest_entry *e,
                                         const char *destination) {
    if (u->manifest.find(e->file_name) == nullptr ||
        platform_lstat_kind(destination) != PLATFORM_ENTRY_REGULAR)
        return nullptr;
    return destination;
}

static void report_file_counts(kvu_updater *u, const char *name, double reused, double fetched) {
    u->reused_bytes_total += reused;
    u->fetched_bytes_total += fetched;
    if (!u->verbose)
        return;
    bounded_string msg;
    msg.append("File '").append(name);
    msg.append_format("': %.0f bytes reused, %.0f bytes fetched.", reused, fetched);
    u->send_message(msg.text);
}

/*
 * Brings e into a file ready to be placed: *from names it. A SHA-256 record
 * is assembled through a partial slot (resume, reuse of the installed
 * version's blocks, the rest fetched); others, and any record when no slot
 * is free or a test's transfer is installed, are downloaded whole into the
 * temporary file. 1 when the file is there and passed its check.
 */
static int32_t fetch_file(kvu_updater *u, const kvu_file_manifest_entry *e, const char *host,
                          const char *root_path, const char *destination, bounded_string *from,
                          int32_t *slot) {
    *slot = -1;
    from->clear();
    from->append(u->temp_download_file);
    if (u->file_transfer == nullptr && u->checks_sha256(e) &&
        e->size >= KVU_PARTIAL_MIN_FILE_SIZE) {
        bounded_string request_path;
        build_request_path(request_path, root_path, e->file_name);
        kvu_assembly_counts counts; /* the assembly announces the download itself */
        int32_t assembled =
            kvu_assemble_file(u, e, host, request_path.text,
                              installed_old_version(u, e, destination), from, slot, &counts);
        if (assembled >= 0) {
            report_file_counts(u, e->file_name, double(counts.resumed + counts.reused),
                               double(counts.fetched));
            return assembled;
        }
    }
    int32_t downloaded = 0;
    if (begin_file_check(u, e))
        downloaded = end_file_check(u, e, download_into_new_temp(u, host, root_path, e->file_name));
    report_file_counts(u, e->file_name, 0.0, u->file_fetched_bytes + u->request_bytes);
    return downloaded;
}

void kvu_updater::open_partials(const VoidPointerArray *list) {
    /* The partials live beside the temporary file: its directory is the
     * text before the last separator ("" for a bare name: the current one). */
    bounded_string directory;
    directory.append(temp_download_file);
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

/* The path record name is placed at: destination_path/name, or name. */
static void destination_of(const kvu_updater *u, const char *name, bounded_string *out) {
    out->clear();
    if (u->destination_path[0] != '\0')
        out->append(u->destination_path).append("/");
    out->append(name);
}

static void drop_ahead(kvu_updater *u) {
    delete u->ahead_download;
    u->ahead_download = nullptr;
    u->ahead_index = -1;
}

/*
 * Sends the request for list record index ahead, while the file before it is
 * checked and placed: the server prepares the answer meanwhile, so a run of
 * small files spends less time waiting for it. Only for a record the loop
 * will fetch with one plain request of its own, once the record has passed
 * the checks the loop makes before any request (which the loop then makes
 * again, passing at once); requests keep their order, one connection each,
 * and download_file takes the answer. Nothing is reported here.
 */
static void send_next_ahead(kvu_updater *u, const VoidPointerArray *list, int32_t index,
                            const char *host, const char *root_path) {
    drop_ahead(u);
    if (u->file_transfer != nullptr || u->file_delay_ms > 0 || index >= list->count)
        return;
    const kvu_file_manifest_entry *e = static_cast<kvu_file_manifest_entry *>(list->get(index));
    /* A record assembled from ranges makes its own requests. A signed
     * record without a SHA-256 is refused by the loop, which says so once. */
    if ((u->checks_sha256(e) && e->size >= KVU_PARTIAL_MIN_FILE_SIZE) ||
        (u->list_public_key != nullptr && !kvu_is_sha256_hash_text(e->hash)) ||
        leaves_destination(e->file_name) || !u->is_acceptable_record(e))
        return;
    bounded_string destination;
    destination_of(u, e->file_name, &destination);
    if ((u->refuse_directory_links && platform_path_has_link(u->destination_path, e->file_name)) ||
        !make_directories(u, destination))
        return;
    bounded_string request_path;
    build_request_path(request_path, root_path, e->file_name);
    qerl_http_downloader *d = new (std::nothrow) qerl_http_downloader;
    if (d == nullptr)
        return;
    if (!d->set_connection(host, u->server_port, 0) || !d->send_ahead(host, request_path.text)) {
        delete d;
        return;
    }
    u->ahead_download = d;
    u->ahead_index = index;
}

int32_t kvu_updater::update_files(const char *host, const char *root_path,
                                  const VoidPointerArray *list) {
    if (temp_download_file == nullptr) {
        send_message("No temporary download filename set.");
        return update_no_temp_file;
    }
    if (!kvu_create_empty_file(temp_download_file)) {
        send_message("Temporary file unwriteable.");
        return update_not_writeable;
    }
    temp_file_created = 1;
    if (destination_path == nullptr) {
        send_message("No destination path set to store downloaded files.");
        return update_no_destination;
    }
    if (!qerl_create_and_check_writeable_directory(destination_path, PRIVATE_DIRECTORY_MODE,
                                                   nullptr)) {
        send_message("Download base path appears to be unwriteable.");
        return update_not_writeable;
    }

    for (int32_t i = 0; i < list->count; i++) {
        const kvu_file_manifest_entry *e = static_cast<kvu_file_manifest_entry *>(list->get(i));
        stats.expected_download_byte_count += e->size;
    }
    stats.expected_download_file_count = list->count;
    last_manifest_save_time = now_seconds();
    manifest_dirty = 0;
    fetch_expected_bytes = stats.expected_download_byte_count;
    open_partials(list);

    for (int32_t i = 0; i < list->count; i++) {
        const kvu_file_manifest_entry *e = static_cast<kvu_file_manifest_entry *>(list->get(i));
        const char *name = e->file_name;
        current_index = i;
        bounded_string destination;
        destination_of(this, name, &destination);

        bounded_string msg;
        if (verbose) {
            msg.append("Updating file '").append(name).append("'.");
            send_message(msg.text);
        }
        /* The link check comes before mkdir, which would follow a planted link. */
        if (leaves_destination(name) || !is_acceptable_record(e) ||
            (refuse_directory_links && platform_path_has_link(destination_path, name)) ||
            !make_directories(this, destination)) {
            send_file_message(this, name, "' - cannot create directory.");
            stats.failed_save_file_count++;
            continue;
        }

        file_fetch_plan = e->size;
        file_fetched_bytes = 0.0;
        request_bytes = 0.0;
        bounded_string from;
        int32_t slot = -1;
        int32_t downloaded = fetch_file(this, e, host, root_path, destination.text, &from, &slot);
        send_next_ahead(this, list, i + 1, host, root_path);
        stats.current_download_byte_count += e->size;
        /* The percentage counts the file as planned: listed bytes for a whole
         * download, less what was taken locally otherwise. */
        fetch_done_bytes += file_fetch_plan;
        file_fetch_plan = 0.0;
        file_fetched_bytes = 0.0;
        request_bytes = 0.0;
        if (verbose) {
            msg.clear();
            msg.append_format("Received %10.0f / %10.0f bytes.", stats.current_download_byte_count,
                              stats.expected_download_byte_count);
            send_message(msg.text);
        }
        if (!downloaded) {
            send_file_message(this, name, "' - download failed.");
            stats.failed_download_file_count++;
        } else if (place_file(this, from.text, destination.text, name)) {
            if (slot >= 0)
                partials.clear(slot); /* its data file is the placed file now */
            bool recorded = manifest.update_entry(e) != 0;
            /* Unremembered, it would miss the durability pass: better unrecorded. */
            if (recorded && !remember_unsynced(this, name)) {
                manifest.remove_entry(name);
                recorded = false;
            }
            if (!recorded) {
                /* The file is in place but unrecorded; the next run fetches it again. */
                send_file_message(this, name, "' - out of memory recording it.");
                stats.failed_save_file_count++;
            } else {
                stats.successfully_saved_file_count++;
                manifest_dirty = 1;
                stats.saved_bytes += e->size;
                on_file_saved();
            }
        }
        if (file_delay_ms > 0)
            platform_sleep_ms(uint32_t(file_delay_ms));
    }
    drop_ahead(this);
    current_index = -1;
    if (verbose) {
        bounded_string msg;
        msg.append_format("In all: %.0f bytes reused, %.0f bytes fetched.", reused_bytes_total,
                          fetched_bytes_total);
        send_message(msg.text);
    }
    save_manifest_on_completion();
    return update_ok;
}

int32_t kvu_updater::download_file(const char *host, const char *root_path, const char *file_name) {
    bounded_string request_path;
    build_request_path(request_path, root_path, file_name);
    report_download_start(this, request_path.text);
    if (file_transfer != nullptr)
        return file_transfer(this, host, server_port, request_path.text, temp_download_file);

    /* The request may have gone out ahead (send_next_ahead): its downloader
     * then takes the answer. */
    qerl_http_downloader local;
    qerl_http_downloader &downloader =
        ahead_download != nullptr && ahead_index == current_index ? *ahead_download : local;
    downloader.progress_callback = kvu_updater_file_progress;
    downloader.user_data = this;
    if (file_body.active() && file_expected_bytes > KVU_BODY_CHUNK_SIZE) {
        /* The pipeline writes (and digests) the body beside the transfer. */
        downloader.body_writer = kvu_updater_file_write;
        downloader.body_writer_user_data = this;
    } else {
        /* A body within one chunk never leaves this thread: the stream writes
         * it and the pipeline only digests it, sparing a descriptor. */
        downloader.body_observer = kvu_updater_file_body;
        downloader.body_observer_user_data = this;
    }
    /* Every record, hashed or not: a body longer than its record is refused
     * before the excess reaches the disk. */
    downloader.max_body_bytes = file_expected_bytes;
    if (!downloader.set_connection(host, server_port, 0))
        return 0;
    int32_t result;
    if (temp_stream != nullptr) {
        downloader.output_stream = temp_stream;
        result = downloader.download(host, request_path.text);
    } else {
        result = downloader.download(host, request_path.text, temp_download_file);
    }
    end_file_request();
    /* The check then reports the refused body as longer than its record. */
    if (downloader.body_too_long)
        file_body_bytes = file_expected_bytes + 1;
    return result;
}
