/*
 * The run's shared record (see the header): set-up and release, the rules a
 * record must pass, the manifest save cadence with the durability pass before
 * each save, and the progress accounting the percentage is drawn from.
 */
#include "updater/update_run.h"

#include <cstdlib>
#include <cstring>

#include "manifest/sha256_text.h"
#include "platform/admin_rights.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/name_rules.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "support/directories.h"
#include "support/text_copy.h"
#include "transfer/body_check.h"
#include "updater/file_name_check.h"

// Transfer reports come in through the sink functions, which cast the opaque pointer back to the
// run and update its byte counters. Each partial progress report also gives the save cadence a
// chance to act, so the manifest can be written in the middle of a download. A save first syncs
// the placed files, and that step may remove manifest entries and correct the statistics before
// anything is written. prepare_fetcher wires the sink, so it has to run before the fetcher's
// reports can reach this accounting.
enum { PRIVATE_DIRECTORY_MODE = 0700, DEFAULT_SERVER_PORT = 80, ERROR_TEXT_SIZE = 256 };

// Every pointer starts null, so the destructor can run on a run that was never filled in. A last
// save time of 0 means that, with a present-day clock, a manifest already dirty at the first
// cadence check is saved at once.
kvu_update_run::kvu_update_run()
    : exclude_list(nullptr), manifest(), manifest_file_name(nullptr), temp_download_file(nullptr),
      destination_path(nullptr), manifest_dirty(0), last_manifest_save_time(0), verbose(0),
      file_delay_ms(0), current_file_bytes(0.0), callback_user_data(nullptr),
      transfer_progress_callback(nullptr), overall_progress_callback(nullptr),
      message_callback(nullptr), stats(),
      server_port(DEFAULT_SERVER_PORT), route{0,       nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr},
      clock(nullptr), list_public_key(nullptr), sha256_labels(1), trust_clock(nullptr),
      refuse_directory_links(platform_is_admin()),
      windows_name_rules(platform_names_follow_windows_rules()), temp_file_created(0),
      last_made_directory(), unsynced_names(), fetcher(), fetch_expected_bytes(0.0),
      fetch_done_bytes(0.0), file_fetched_bytes(0.0), file_fetch_plan(0.0), request_bytes(0.0),
      by_hash_absent(0), by_hash_present(0), reused_bytes_total(0.0), fetched_bytes_total(0.0) {}

// The entry kind is read without following links, so a link or directory now standing at the
// temporary name is left in place.
kvu_update_run::~kvu_update_run() {
    /* The temporary file is this run's own; a name never made here is left alone. */
    if (temp_file_created && temp_download_file != nullptr &&
        platform_lstat_kind(temp_download_file) == PLATFORM_ENTRY_REGULAR)
        platform_remove_file(temp_download_file);
    // Names are still here only if no durability pass followed their placing; the array holds
    // plain pointers, so each text is freed by hand.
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

void kvu_update_run::send_message(const char *text) {
    if (message_callback != nullptr)
        message_callback(callback_user_data, text);
}

// The opening quote is written here and the closing one must come with ending: name "a.pak" and
// ending "' - failed." give "Unable to update file 'a.pak' - failed."
void kvu_update_run::send_file_message(const char *name, const char *ending) {
    bounded_string msg;
    msg.append("Unable to update file '").append(name).append(ending);
    send_message(msg.text);
}

int64_t kvu_update_run::now_seconds() const {
    if (clock != nullptr)
        return clock();
    /* Whole seconds in 64 bits: the cadence's sums stay far from overflow for
     * any date, 2038 included. */
    return int64_t(platform_wall_seconds());
}

int32_t kvu_create_empty_file(const char *path) {
    // The directories come first because the file cannot be created without them; if they fail,
    // nothing is tried at path.
    if (!qerl_recursive_mkdir(path, PRIVATE_DIRECTORY_MODE, nullptr))
        return 0;
    return platform_create_new_file(path);
}

// With a key set, sha256_labels has no say: a 64-digit hash is checked even when that field is 0.
// Without a key, the same hash and a field of 0 give no check.
int32_t kvu_update_run::checks_sha256(const kvu_file_manifest_entry *record) const {
    return kvu_is_sha256_hash_text(record->hash) && (list_public_key != nullptr || sha256_labels);
}

int32_t kvu_update_run::passes_record_checks(const kvu_file_manifest_entry *record) const {
    /* A signed list vouches for a file only through its SHA-256. */
    if (list_public_key != nullptr && !kvu_is_sha256_hash_text(record->hash))
        return 0;
    return kvu_check_file_name_as(record->file_name, windows_name_rules) == kvu_name_ok &&
           kvu_manifest_record_fits(record);
}

int32_t kvu_update_run::is_acceptable_record(const kvu_file_manifest_entry *record) const {
    // This repeats the first test of passes_record_checks only to name the cause; a record refused
    // for its name or its manifest line gets no diagnostic here.
    if (list_public_key != nullptr && !kvu_is_sha256_hash_text(record->hash)) {
        bounded_string msg;
        msg.append("Error in kvu_update_run::update_files(), file '").append(record->file_name);
        msg.append("' has no SHA-256 in a signed list.");
        diag_print(msg.text, DIAG_ERROR);
        return 0;
    }
    return passes_record_checks(record);
}

/* Takes a placed file back out of the manifest and the counts. */
static void forget_placed_file(kvu_update_run *u, const char *name) {
    const kvu_file_manifest_entry *e = u->manifest.find(name);
    if (e == nullptr)
        return; /* a name listed twice: already taken out */
    // The size is read before remove_entry, since e points into the manifest. The file moves from
    // the saved count to the failed count, so their sum stays the same.
    u->stats.saved_bytes -= e->size;
    u->stats.successfully_saved_file_count--;
    u->stats.failed_save_file_count++;
    u->manifest.remove_entry(name);
    u->send_file_message(name, "' - cannot write new version.");
}

void kvu_update_run::make_placed_files_durable() {
    platform_sync_batch batch = {};
    for (int32_t i = 0; i < unsynced_names.count; i++) {
        char *name = static_cast<char *>(unsynced_names.get(i));
        bounded_string path;
        // An empty destination adds no "/", which would otherwise turn a relative name into a path
        // from the root.
        if (destination_path != nullptr && destination_path[0] != '\0')
            path.append(destination_path).append("/");
        path.append(name);
        int os_error = 0;
        if (!platform_sync_batch_add(&batch, path.text, &os_error)) {
            kvu_report_file_os_error(name, "cannot be made durable", os_error);
            forget_placed_file(this, name);
        }
        // Freed only now because the report and forget_placed_file above still use the text;
        // clear() after the loop then drops the stale pointers.
        free_text(&name);
    }
    unsynced_names.clear();
}

/* The fetcher's sink: the transfer's reports land in the run's accounting. */
static void sink_request_progress(void *run, int32_t received, int32_t expected) {
    static_cast<kvu_update_run *>(run)->on_file_progress(received, expected);
}

static void sink_request_end(void *run) {
    static_cast<kvu_update_run *>(run)->end_file_request();
}

// These bytes go straight to the finished total, bypassing request_bytes, so they need no
// sink_request_end to be counted.
static void sink_fetched_aside(void *run, int64_t bytes) {
    static_cast<kvu_update_run *>(run)->file_fetched_bytes += double(bytes);
}

static void sink_plan(void *run, int64_t bytes) {
    static_cast<kvu_update_run *>(run)->plan_file_fetch(bytes);
}

static void sink_message(void *run, const char *text) {
    static_cast<kvu_update_run *>(run)->send_message(text);
}

// The port and verbosity are taken as they stand now, so they must be set before this call. The
// fetcher keeps the addresses of this run and its route, so both must stay in place while it
// works.
void kvu_update_run::prepare_fetcher(const char *host, const VoidPointerArray *list) {
    fetcher.host = host;
    fetcher.port = server_port;
    fetcher.route = &route;
    fetcher.temp_path = temp_download_file;
    fetcher.verbose = verbose;
    fetcher.sink = {this,      sink_request_progress, sink_request_end, sink_fetched_aside,
                    sink_plan, sink_message};
    fetcher.open_partials(list);
}

/* Writes the manifest or ends the process: placed files must not be forgotten. */
static void save_or_exit(kvu_update_run *u) {
    /* The manifest vouches only for files whose data and entries are on the disk. */
    u->make_placed_files_durable();
    // Saving has to follow the durability pass, which may have just taken entries out. Returning
    // from here means the save succeeded, which is why callers may clear manifest_dirty without a
    // test.
    if (!u->manifest.save_file(u->manifest_file_name)) {
        u->send_message("Error - unable to save manifest file.  Bailing out.");
        exit(1);
    }
}

void kvu_update_run::check_manifest_save() {
    int64_t now = now_seconds();
    if (!manifest_dirty) {
        // While nothing is unsaved the time keeps moving forward, so the interval counts from the
        // last clean check, not from the last write.
        last_manifest_save_time = now;
        return;
    }
    // The comparison is strict: with a last time of 100 and an interval of 10, a check at 110
    // waits and one at 111 saves.
    if (!(now > last_manifest_save_time + KVU_MANIFEST_SAVE_INTERVAL_SECONDS))
        return;
    if (verbose)
        send_message("Saving file manifest.");
    save_or_exit(this);
    manifest_dirty = 0;
    last_manifest_save_time = now;
}

// Ignores the interval, so files placed in the last few seconds still reach the manifest.
void kvu_update_run::save_manifest_on_completion() {
    if (!manifest_dirty)
        return;
    if (verbose)
        send_message("Saving file manifest due to completion.");
    save_or_exit(this);
    manifest_dirty = 0;
    last_manifest_save_time = now_seconds();
}

/* The percentage's view: bytes fetched against bytes to fetch. */
static void report_overall_progress(kvu_update_run *u) {
    // The three parts never overlap: finished files, finished requests of the current file, and
    // the request in flight.
    if (u->overall_progress_callback != nullptr)
        u->overall_progress_callback(u->callback_user_data,
                                     u->fetch_done_bytes + u->file_fetched_bytes + u->request_bytes,
                                     u->fetch_expected_bytes);
}

// Replaces the current file's share of the expected total instead of adding to it. With a plan of
// 1000 and nothing fetched, a call with 200 lowers the total by 800. If those 200 arrive and a
// call with 1000 follows, the plan becomes 1200 and the total rises by 1000.
void kvu_update_run::plan_file_fetch(int64_t bytes) {
    double plan = file_fetched_bytes + request_bytes + double(bytes);
    fetch_expected_bytes += plan - file_fetch_plan;
    file_fetch_plan = plan;
}

// Moves bytes between two parts of the same sum, so 300 finished and 200 in flight still report
// 500; without the reset they would be counted twice.
void kvu_update_run::end_file_request() {
    file_fetched_bytes += request_bytes;
    request_bytes = 0.0;
}

void kvu_update_run::on_file_progress(int32_t received, int32_t expected) {
    if (transfer_progress_callback != nullptr)
        transfer_progress_callback(callback_user_data, received, expected);
    // Set before the early return below, so that end_file_request finds the full size of a
    // completed request.
    request_bytes = received;
    if (received == expected) {
        // A complete body is no longer in flight, so its share is cleared; this call skips the
        // save check and the overall report, which on_file_saved makes.
        current_file_bytes = 0.0;
        return;
    }
    current_file_bytes = received;
    check_manifest_save();
    stats.downloaded_bytes = stats.current_download_byte_count + current_file_bytes;
    report_overall_progress(this);
}

void kvu_update_run::on_file_saved() {
    check_manifest_save();
    stats.downloaded_bytes = stats.current_download_byte_count + current_file_bytes;
    report_overall_progress(this);
}

// Leaves the run's byte counters alone, so the list's own bytes never enter the percentage.
void kvu_update_run::on_list_progress(int32_t received, int32_t expected) {
    if (transfer_progress_callback != nullptr)
        transfer_progress_callback(callback_user_data, received, expected);
}

int32_t kvu_updater_list_progress(void *run, int32_t received, int32_t expected) {
    static_cast<kvu_update_run *>(run)->on_list_progress(received, expected);
    // The result is 0 for every report, whatever the owner's callback does.
    return 0;
}
