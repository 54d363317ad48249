/*
 * kvu_update_run: what one update run shares between the engine's stages,
 * the record the file loop (file_update.h) and the signed list fetch
 * (trusted_list_fetch.h) work on, so neither needs the whole updater object:
 * the paths, the local manifest and its save cadence, the owner's callbacks
 * and knobs, the statistics, the progress accounting and the transfer's
 * fetcher.
 *
 * Save cadence invariant: manifest_dirty is set only by a placed file and
 * cleared only by a successful save; a save that fails ends the process, so
 * a run never returns with placed files that were not written to the
 * manifest. Before every save the files placed since the last one are made
 * durable, and one that cannot be is taken out of the manifest first.
 *
 * Messages and progress go to the owner's three callbacks, each called with
 * callback_user_data first; nothing here prints.
 */
#ifndef VELLMORA_UPDATER_UPDATE_RUN_H
#define VELLMORA_UPDATER_UPDATE_RUN_H

#include <cstdint>

#include "http/http_downloader.h"
#include "manifest/file_manifest.h"
#include "manifest/pointer_array.h"
#include "support/bounded_string.h"
#include "transfer/file_fetch.h"
#include "updater/update_stats.h"

/* Result codes of run_update and update_files. */
enum kvu_update_result {
    update_ok = 0,
    update_no_temp_file = 1,
    update_no_destination = 2,
    update_no_manifest_file = 3,
    update_fetch_failed = 4,
    update_not_writeable = 5,
};

typedef int32_t (*kvu_transfer_progress_fn)(void *user_data, int32_t received, int32_t expected);
typedef void (*kvu_overall_progress_fn)(void *user_data, double done_bytes, double total_bytes);
/* One line of text, without a line end. */
typedef void (*kvu_message_fn)(void *user_data, const char *text);
/* Wall clock in whole seconds, 64 bits wide so that no date overflows it. */
typedef int64_t (*kvu_clock_fn)(void);
/* Wall clock in seconds since 1970 UTC, full width. */
typedef int64_t (*kvu_calendar_clock_fn)(void);
enum { KVU_MANIFEST_SAVE_INTERVAL_SECONDS = 10 };

struct kvu_update_run {
    kvu_file_manifest_entry *exclude_list; /* owned, file order; only file_name used */
    kvu_file_manifest manifest;            /* the local manifest and its name index */
    char *manifest_file_name;              /* owned; null until load_manifest */
    char *temp_download_file;              /* owned; null until set */
    char *destination_path;                /* owned; "" is the current directory */
    int32_t manifest_dirty;                /* manifest holds unsaved changes */
    int64_t last_manifest_save_time;       /* seconds, see check_manifest_save */
    int32_t verbose;
    int32_t file_delay_ms; /* pause after each file attempt; <= 0 none */
    double current_file_bytes;
    void *callback_user_data;
    kvu_transfer_progress_fn transfer_progress_callback; /* result ignored */
    kvu_overall_progress_fn overall_progress_callback;
    kvu_message_fn message_callback;
    kvu_update_stats stats;
    /* Update server port for the list and every file; the launcher sets it. */
    int32_t server_port;
    /* Scheme of the update server and the run's shared connections and stall
     * allowance (http/http_downloader.h); plain HTTP with neither unless the
     * launcher sets it (transfer/connection_pool.h makes one). */
    qerl_server_route route;
    /* Clock of the save cadence; null means the system wall clock. */
    kvu_clock_fn clock;
    /*
     * Raw 32-byte Ed25519 key of the publisher, not owned; null means the
     * list is taken unsigned. The launcher sets it from its build.
     */
    const unsigned char *list_public_key;
    /*
     * Nonzero (the default): a hash text of 64 lowercase hex digits is the
     * file's SHA-256 and is checked. Zero takes such texts as opaque labels,
     * for servers whose 64-hex labels are another digest. Ignored with
     * list_public_key set: every record of a signed list must then be a
     * SHA-256, and one that is not is refused before any fetch.
     */
    int32_t sha256_labels;
    /* Clock that expiry times are judged by; null means the system's. */
    kvu_calendar_clock_fn trust_clock;
    /*
     * Nonzero: a record whose name passes through any link inside the
     * destination directory is refused as an unsafe name. Set from
     * platform_is_admin() at construction: an elevated run must not be led
     * outside the game directory by a link someone planted there.
     */
    int32_t refuse_directory_links;
    /* Nonzero: names are judged under Windows rules (file_name_check.h). Set
     * from the system at construction; a test may judge as the other does. */
    int32_t windows_name_rules;
    /* Nonzero once this run made temp_download_file; the destructor removes it. */
    int32_t temp_file_created;
    /* Directory part (with its last separator) of the latest destination
     * whose directories were made; empty when none. */
    bounded_string last_made_directory;
    /* Owned copies of the names placed since the last durability pass. */
    VoidPointerArray unsynced_names;
    /* Brings each file's new version (transfer/file_fetch.h): the engine sets
     * its server, temporary file and sink at the start of the file loop.
     * Tests install a fault-injecting transfer (fetcher.transfer) here. */
    kvu_file_fetcher fetcher;
    /*
     * Bytes as the progress percentage counts them: what the server sends,
     * against what it is expected to send. fetch_expected_bytes starts at the
     * listed sizes and drops by what files take from partials and old
     * versions, as each file learns it (plan_file_fetch); after every file it
     * holds what that file really fetched.
     */
    double fetch_expected_bytes;
    double fetch_done_bytes;   /* fetched by the files finished so far */
    double file_fetched_bytes; /* fetched by the current file's finished requests */
    double file_fetch_plan;    /* what the current file is expected to fetch */
    double request_bytes;      /* body bytes of the current request so far */
    /*
     * Nonzero once a request of this run to a by-hash object (by_hash_path.h)
     * was answered 404: the server keeps none, and the rest of the run asks
     * for the list and files by name only, so a server published before
     * them costs one request more per run, not per file.
     */
    int32_t by_hash_absent;
    /* Nonzero once a by-hash object of this run was served (the list's): the
     * server keeps them, so requests for objects may go out side by side. */
    int32_t by_hash_present;
    /* Run totals for -v: bytes taken locally (partials, old versions) and fetched. */
    double reused_bytes_total;
    double fetched_bytes_total;

    kvu_update_run();
    ~kvu_update_run();
    kvu_update_run(const kvu_update_run &) = delete;
    kvu_update_run &operator=(const kvu_update_run &) = delete;

    /* 1 when record may be fetched and placed: a safe name (file_name_check.h)
     * whose manifest line reads back whole, and with list_public_key set a
     * SHA-256 hash text. Sends no message (but a level-2 diagnostic for a
     * signed record without a SHA-256). */
    int32_t is_acceptable_record(const kvu_file_manifest_entry *record) const;
    /* The same checks, silent. */
    int32_t passes_record_checks(const kvu_file_manifest_entry *record) const;
    /* 1 when the download of record is checked against its SHA-256. */
    int32_t checks_sha256(const kvu_file_manifest_entry *record) const;

    /* Save cadence and progress steps. A failed save ends the process (status 1). */
    void check_manifest_save();
    void save_manifest_on_completion();
    void on_file_progress(int32_t received, int32_t expected);
    void on_file_saved();
    void on_list_progress(int32_t received, int32_t expected);

    /*
     * Makes every file in unsynced_names durable in one pass, before a
     * manifest save; a file that cannot be made so is taken out of the
     * manifest (and counted as not saved), so the save never records it.
     */
    void make_placed_files_durable();

    /* The current file will fetch bytes more from here on (with what it fetched). */
    void plan_file_fetch(int64_t bytes);
    /* One request of the current file ended: its bytes join file_fetched_bytes. */
    void end_file_request();
    /* Points the fetcher at host, the temporary file and this run's progress,
     * and opens its partial store keeping only the versions in list. */
    void prepare_fetcher(const char *host, const VoidPointerArray *list);

    /* Sends one line to message_callback when set. */
    void send_message(const char *text);
    /* Sends "Unable to update file '<name><ending>". */
    void send_file_message(const char *name, const char *ending);
    int64_t now_seconds() const;
};

/*
 * Makes the directories of path, then path as a new empty file (an entry
 * already there is removed, never followed); 1 on success.
 */
int32_t kvu_create_empty_file(const char *path);

/* Progress forwarder of the list fetch with the run as user data. */
int32_t kvu_updater_list_progress(void *run, int32_t received, int32_t expected);

#endif
