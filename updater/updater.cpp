/*
 * kvu_updater set-up, the run, the exclude and comparison rules, the
 * manifest save cadence and the progress steps. The per-file procedure is in
 * file_update.cpp.
 *
 * Cadence invariant: manifest_dirty is set only by a placed file and cleared
 * only by a successful save; a save that fails ends the process, so a run
 * never returns with placed files that were not written to the manifest.
 */
#include "updater/updater.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_downloader.h"
#include "platform/admin_rights.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "support/directories.h"
#include "support/text_copy.h"
#include "updater/file_name_check.h"
#include "manifest/sha256_text.h"
#include "updater/remote_manifest_fetch.h"
#include "trust/update_statement.h"

enum { PRIVATE_DIRECTORY_MODE = 0700, DEFAULT_SERVER_PORT = 80 };

kvu_updater::kvu_updater()
    : exclude_list(nullptr), manifest(), manifest_file_name(nullptr), temp_download_file(nullptr),
      destination_path(nullptr), manifest_dirty(0), last_manifest_save_time(0), verbose(0),
      file_delay_ms(0), current_file_bytes(0.0), callback_user_data(nullptr),
      transfer_progress_callback(nullptr), overall_progress_callback(nullptr),
      message_callback(nullptr), stats(), server_port(DEFAULT_SERVER_PORT), clock(nullptr),
      file_transfer(nullptr), list_public_key(nullptr), sha256_labels(1), trust_clock(nullptr),
      file_body(), file_body_bytes(0), file_expected_bytes(0),
      refuse_directory_links(platform_is_admin()), temp_file_created(0), temp_stream(nullptr),
      last_made_directory(), unsynced_names(), partials(), fetch_expected_bytes(0.0),
      fetch_done_bytes(0.0), file_fetched_bytes(0.0), file_fetch_plan(0.0), request_bytes(0.0),
      reused_bytes_total(0.0), fetched_bytes_total(0.0), ahead_download(nullptr), ahead_index(-1),
      current_index(-1) {}

kvu_updater::~kvu_updater() {
    delete ahead_download;
    /* The temporary file is this run's own; a name never made here is left alone. */
    if (temp_file_created && temp_download_file != nullptr &&
        platform_lstat_kind(temp_download_file) == PLATFORM_ENTRY_REGULAR)
        platform_remove_file(temp_download_file);
    for (int32_t i = 0; i < unsynced_names.count; i++) {
        char *name = static_cast<char *>(unsynced_names.get(i));
        free_text(&name);
    }
    free_text(&manifest_file_name);
    free_text(&temp_download_file);
    free_text(&destination_path);
    kvu_free_manifest_entries(exclude_list);
    exclude_list = nullptr;
}

void kvu_updater::send_message(const char *text) {
    if (message_callback != nullptr)
        message_callback(callback_user_data, text);
}

int64_t kvu_updater::now_seconds() const {
    if (clock != nullptr)
        return clock();
    /* Whole seconds in 64 bits: the cadence's sums stay far from overflow for
     * any date, 2038 included. */
    return int64_t(platform_wall_seconds());
}

/* Replaces *slot with a copy of text; 0 when there is no copy to keep. */
static int32_t store_copy(char **slot, const char *text) {
    free_text(slot);
    *slot = dup_text(text);
    return *slot != nullptr;
}

int32_t kvu_create_empty_file(const char *path) {
    if (!qerl_recursive_mkdir(path, PRIVATE_DIRECTORY_MODE, nullptr))
        return 0;
    return platform_create_new_file(path);
}

int32_t kvu_updater::set_destination_path(const char *path) {
    if (!store_copy(&destination_path, path))
        return 0;
    return qerl_create_and_check_writeable_directory(destination_path, PRIVATE_DIRECTORY_MODE,
                                                     nullptr);
}

int32_t kvu_updater::set_temp_download_file(const char *path) {
    if (!store_copy(&temp_download_file, path))
        return 0;
    if (!kvu_create_empty_file(temp_download_file))
        return 0;
    temp_file_created = 1;
    return 1;
}

int32_t kvu_updater::load_manifest(const char *path) {
    if (!store_copy(&manifest_file_name, path))
        return 0;
    int32_t count = manifest.read_file(path);
    if (count < 0)
        return 0;
    bounded_string msg;
    if (verbose) {
        msg.append_format("Loaded %d entries from current manifest file '", int(count));
        msg.append(path).append("'.");
        send_message(msg.text);
    }
    stats.local_manifest_initial_entry_count = count;
    int32_t remaining = manifest.prune_missing_files(destination_path);
    if (remaining != count && verbose) {
        msg.clear();
        msg.append_format("Some files were deleted.  Only %d entries remain.", int(remaining));
        send_message(msg.text);
    }
    stats.local_manifest_pruned_entry_count = remaining;
    return 1;
}

int32_t kvu_updater::load_exclude_list(const char *path) {
    int32_t count = kvu_file_manifest::read_exclude_file(path, &exclude_list);
    if (count < 0)
        return 0;
    if (verbose) {
        bounded_string msg;
        msg.append_format("Loaded %d entries from current exclude manifest file '", int(count));
        msg.append(path).append("'.");
        send_message(msg.text);
    }
    return 1;
}

int32_t kvu_updater::is_excluded(const kvu_file_manifest_entry *record) const {
    for (const kvu_file_manifest_entry *e = exclude_list; e != nullptr; e = e->next) {
        if (strcmp(e->file_name, record->file_name) == 0)
            return 1;
    }
    return 0;
}

int32_t kvu_updater::checks_sha256(const kvu_file_manifest_entry *record) const {
    return kvu_is_sha256_hash_text(record->hash) && (list_public_key != nullptr || sha256_labels);
}

int32_t kvu_updater::is_acceptable_record(const kvu_file_manifest_entry *record) const {
    /* A signed list vouches for a file only through its SHA-256. */
    if (list_public_key != nullptr && !kvu_is_sha256_hash_text(record->hash)) {
        bounded_string msg;
        msg.append("Error in kvu_updater::update_files(), file '").append(record->file_name);
        msg.append("' has no SHA-256 in a signed list.");
        diag_print(msg.text, DIAG_ERROR);
        return 0;
    }
    return kvu_check_file_name(record->file_name) == kvu_name_ok &&
           kvu_manifest_record_fits(record);
}

int32_t kvu_updater::needs_update(const kvu_file_manifest_entry *record) {
    const kvu_file_manifest_entry *known = manifest.find(record->file_name);
    bounded_string msg;
    if (known == nullptr) {
        if (verbose) {
            msg.append("File '").append(record->file_name).append("' missing, should update.");
            send_message(msg.text);
        }
        return 1;
    }
    const char *known_hash = known->hash != nullptr ? known->hash : "";
    const char *record_hash = record->hash != nullptr ? record->hash : "";
    if (known->size == record->size && strcmp(known_hash, record_hash) == 0)
        return 0;
    if (verbose) {
        msg.append_format("Expected %8d, ", int(record->size)).append(record_hash);
        send_message(msg.text);
        msg.clear();
        msg.append_format("Previous %8d, ", int(known->size)).append(known_hash);
        msg.append(" - file '").append(known->file_name).append("'");
        send_message(msg.text);
    }
    return 1;
}

int32_t kvu_updater::run_update(const char *host, const char *root_path,
                                const char *list_file_name) {
    if (manifest_file_name == nullptr) {
        send_message("No manifest filename set.");
        return update_no_manifest_file;
    }
    if (temp_download_file == nullptr) {
        send_message("No temporary download filename set.");
        return update_no_temp_file;
    }
    if (destination_path == nullptr) {
        send_message("No destination path set to store downloaded files.");
        return update_no_destination;
    }

    bounded_string list_path;
    list_path.append(root_path).append("/").append(list_file_name);
    /* The fetch owns the server-list records; its destruction releases them. */
    http_fetch_remote_manifest_data fetch;
    fetch.server_port = server_port;
    fetch.progress_user_data = this;
    fetch.progress_callback = kvu_updater_list_progress;
    int32_t record_count = list_public_key != nullptr
                               ? fetch_trusted_list(&fetch, host, root_path, list_file_name)
                               : fetch.fetch(host, list_path.text);
    bounded_string msg;
    if (record_count < 0) {
        msg.append("Error fetching update file '")
            .append(list_file_name)
            .append("' from remote server, aborting update.");
        send_message(msg.text);
        return update_fetch_failed;
    }
    stats.remote_manifest_entry_count = record_count;
    if (verbose) {
        msg.append_format("Retrieved %d records from remote server.", int(record_count));
        send_message(msg.text);
    }

    VoidPointerArray download_list;
    for (kvu_file_manifest_entry *r = fetch.records; r != nullptr; r = r->next) {
        if (is_excluded(r)) {
            msg.clear();
            msg.append("Skipping file '").append(r->file_name).append("'.");
            send_message(msg.text);
            stats.exclude_manifest_file_count++;
            /* An unacceptable record is listed whatever the manifest says: the
             * file procedure refuses it before any fetch, so every run reports
             * it and counts it as not placed. */
        } else if ((!is_acceptable_record(r) || needs_update(r)) && !download_list.push(r)) {
            /* Without room for the list the run cannot know what it skipped. */
            send_message("Out of memory building the download list, aborting update.");
            return update_fetch_failed;
        }
    }
    stats.expected_download_file_count = download_list.count;
    if (download_list.count == 0) {
        if (verbose)
            send_message("Everything appears to be up to date already.");
        open_partials(&download_list); /* none is of use any more */
        return update_ok;
    }
    msg.clear();
    if (download_list.count == 1)
        msg.append("One file to update.");
    else
        msg.append_format("%d files to update.", int(download_list.count));
    send_message(msg.text);
    return update_files(host, root_path, &download_list);
}

/* Writes the manifest or ends the process: placed files must not be forgotten. */
static void save_or_exit(kvu_updater *u) {
    /* The manifest vouches only for files whose data and entries are on the disk. */
    u->make_placed_files_durable();
    if (!u->manifest.save_file(u->manifest_file_name)) {
        u->send_message("Error - unable to save manifest file.  Bailing out.");
        exit(1);
    }
}

void kvu_updater::check_manifest_save() {
    int64_t now = now_seconds();
    if (!manifest_dirty) {
        last_manifest_save_time = now;
        return;
    }
    if (!(now > last_manifest_save_time + KVU_MANIFEST_SAVE_INTERVAL_SECONDS))
        return;
    if (verbose)
        send_message("Saving file manifest.");
    save_or_exit(this);
    manifest_dirty = 0;
    last_manifest_save_time = now;
}

void kvu_updater::save_manifest_on_completion() {
    if (!manifest_dirty)
        return;
    if (verbose)
        send_message("Saving file manifest due to completion.");
    save_or_exit(this);
    manifest_dirty = 0;
    last_manifest_save_time = now_seconds();
}

/* The percentage's view: bytes fetched against bytes to fetch. */
static void report_overall_progress(kvu_updater *u) {
    if (u->overall_progress_callback != nullptr)
        u->overall_progress_callback(u->callback_user_data,
                                     u->fetch_done_bytes + u->file_fetched_bytes + u->request_bytes,
                                     u->fetch_expected_bytes);
}

void kvu_updater::plan_file_fetch(int64_t bytes) {
    double plan = file_fetched_bytes + request_bytes + double(bytes);
    fetch_expected_bytes += plan - file_fetch_plan;
    file_fetch_plan = plan;
}

void kvu_updater::end_file_request() {
    file_fetched_bytes += request_bytes;
    request_bytes = 0.0;
}

void kvu_updater::on_file_progress(int32_t received, int32_t expected) {
    if (transfer_progress_callback != nullptr)
        transfer_progress_callback(callback_user_data, received, expected);
    request_bytes = received;
    if (received == expected) {
        current_file_bytes = 0.0;
        return;
    }
    current_file_bytes = received;
    check_manifest_save();
    stats.downloaded_bytes = stats.current_download_byte_count + current_file_bytes;
    report_overall_progress(this);
}

void kvu_updater::on_file_saved() {
    check_manifest_save();
    stats.downloaded_bytes = stats.current_download_byte_count + current_file_bytes;
    report_overall_progress(this);
}

void kvu_updater::on_list_progress(int32_t received, int32_t expected) {
    if (transfer_progress_callback != nullptr)
        transfer_progress_callback(callback_user_data, received, expected);
}

int32_t kvu_updater_file_progress(void *updater, int32_t received, int32_t expected) {
    static_cast<kvu_updater *>(updater)->on_file_progress(received, expected);
    return 0;
}

int32_t kvu_updater_list_progress(void *updater, int32_t received, int32_t expected) {
    static_cast<kvu_updater *>(updater)->on_list_progress(received, expected);
    return 0;
}

int32_t kvu_updater::on_file_body(const char *bytes, int32_t count) {
    if (!file_body.digesting())
        return 1;
    file_body_bytes += count;
    /* More than the record states can never match: stop now rather than fill
     * the disk with whatever the peer keeps sending. */
    if (file_body_bytes > file_expected_bytes)
        return 0;
    return file_body.add(bytes, size_t(count));
}

int32_t kvu_updater_file_body(void *updater, const char *bytes, int32_t count) {
    return static_cast<kvu_updater *>(updater)->on_file_body(bytes, count);
}

int32_t kvu_updater::on_file_write(FILE *output, const char *bytes, int32_t count) {
    if (!file_body.has_output()) {
        int os_error = 0;
        if (!file_body.attach_output(output, &os_error)) {
            char text[256];
            bounded_string msg;
            msg.append("Error in kvu_updater::download_file(), no descriptor to write with: ");
            msg.append(platform_error_text(os_error, text, sizeof text));
            diag_print(msg.text, DIAG_ERROR);
            return 0;
        }
    }
    file_body_bytes += count;
    if (file_body_bytes > file_expected_bytes)
        return 0;
    return file_body.add(bytes, size_t(count));
}

int32_t kvu_updater_file_write(void *updater, FILE *output, const char *bytes, int32_t count) {
    return static_cast<kvu_updater *>(updater)->on_file_write(output, bytes, count);
}
