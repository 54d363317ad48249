/*
 * kvu_updater: one update run. It fetches the server's file list, drops the
 * entries the exclude list names, collects those the local manifest lacks or
 * records with another size or hash text, refuses (before any fetch) a record
 * whose name is unsafe (file_name_check.h) or whose manifest line would not
 * read back whole, and brings each of the others up to date
 * (file_update.cpp): download into the temporary file, remove the old
 * version, rename into place, record in the manifest. The manifest is saved
 * at most every 10 seconds while files arrive and once at the end, so an
 * interrupted run keeps what it placed.
 *
 * A hash text of exactly 64 lowercase hex digits is the SHA-256 of the file
 * (unless sha256_labels is cleared in a launcher without a key):
 * the download is digested and counted as it streams into the temporary file,
 * and a file whose size or digest differs from its record is not placed (it
 * counts as a failed download). Such a file is built in the partial store
 * (partial_download.h, file_assembly.h): an interrupted transfer resumes
 * where it stopped, and blocks of the installed version are reused when the
 * server offers a block index. Any other hash text is an opaque version
 * label. With list_public_key (the publisher's root key) set, the list is
 * used only through a key certificate and update statement that pass the
 * trust decision of update_statement.h against the versions the manifest
 * remembers, and only when the list matches the statement exactly; higher
 * accepted versions are saved in the manifest before any file is fetched.
 *
 * The object prints nothing: messages and progress go to the owner's three
 * callbacks, each called with callback_user_data first.
 *
 * Lifecycle: construct, assign the public knobs, set the paths, load the
 * manifest and exclude list, run_update once, read stats, destroy.
 */
#ifndef VELLMORA_UPDATER_UPDATER_H
#define VELLMORA_UPDATER_UPDATER_H

#include <cstdint>
#include <cstdio>

#include "support/bounded_string.h"
#include "transfer/body_pipeline.h"
#include "manifest/file_manifest.h"
#include "transfer/partial_download.h"
#include "manifest/pointer_array.h"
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
/*
 * Fetches request_path from host:port into output_file; nonzero when the
 * whole body of a 200 response is in the file. Must report progress through
 * kvu_updater::on_file_progress and hand every body block, in order, to
 * kvu_updater::on_file_body (the check of a SHA-256 record depends on it).
 */
struct kvu_updater;
struct http_fetch_remote_manifest_data;
struct qerl_http_downloader;
typedef int32_t (*kvu_file_transfer_fn)(kvu_updater *updater, const char *host, int32_t port,
                                        const char *request_path, const char *output_file);

enum { KVU_MANIFEST_SAVE_INTERVAL_SECONDS = 10 };

struct kvu_updater {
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
    /* Clock of the save cadence; null means the system wall clock. */
    kvu_clock_fn clock;
    /*
     * How one file is fetched; null (the product) means a fresh
     * qerl_http_downloader per file. Tests put a fault-injecting transfer here.
     */
    kvu_file_transfer_fn file_transfer;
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
    /* The body of the file being downloaded: written to the temporary file and,
     * for a SHA-256 record, digested, both on threads of its own while the
     * transfer goes on; file_body_bytes counts it. Active from the start of a
     * file's check to its end. */
    kvu_body_pipeline file_body;
    int64_t file_body_bytes;
    int64_t file_expected_bytes;
    /*
     * Nonzero: a record whose name passes through any link inside the
     * destination directory is refused as an unsafe name. Set from
     * platform_is_admin() at construction: an elevated run must not be led
     * outside the game directory by a link someone planted there.
     */
    int32_t refuse_directory_links;
    /* Nonzero once this run made temp_download_file; the destructor removes it. */
    int32_t temp_file_created;
    /* temp_download_file as the update made it, open for the download under
     * way to write into; null when download_file is to open the name itself. */
    FILE *temp_stream;
    /* Directory part (with its last separator) of the latest destination
     * whose directories were made; empty when none. */
    bounded_string last_made_directory;
    /* Owned copies of the names placed since the last durability pass. */
    VoidPointerArray unsynced_names;
    /* Interrupted downloads kept in the temporary file's directory. */
    kvu_partial_store partials;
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
    /* Run totals for -v: bytes taken locally (partials, old versions) and fetched. */
    double reused_bytes_total;
    double fetched_bytes_total;
    /* The request for list record ahead_index, sent while the file before it
     * was checked and placed (file_update.cpp); null when none is out.
     * current_index is the record update_files works on. */
    qerl_http_downloader *ahead_download;
    int32_t ahead_index;
    int32_t current_index;

    kvu_updater();
    ~kvu_updater();
    kvu_updater(const kvu_updater &) = delete;
    kvu_updater &operator=(const kvu_updater &) = delete;

    /* Stores a copy; 1 when the directory exists (or was made) and is writeable. */
    int32_t set_destination_path(const char *path);
    /* Stores a copy; 1 when its directories and the empty file could be made. */
    int32_t set_temp_download_file(const char *path);
    /* Stores the path, reads and prunes the manifest; 0 when it cannot be read. */
    int32_t load_manifest(const char *path);
    /* Reads the exclude list; 0 when the file cannot be read (nothing excluded). */
    int32_t load_exclude_list(const char *path);
    /* One whole run against host; a kvu_update_result. */
    int32_t run_update(const char *host, const char *root_path, const char *list_file_name);
    /* The signed fetch of run_update: certificate, statement, trust decision,
     * accepted versions saved, then the list. Records count or -1. */
    int32_t fetch_trusted_list(http_fetch_remote_manifest_data *fetch, const char *host,
                               const char *root_path, const char *list_file_name);

    int32_t is_excluded(const kvu_file_manifest_entry *record) const;
    int32_t needs_update(const kvu_file_manifest_entry *record);
    /* 1 when record may be fetched and placed: a safe name (file_name_check.h)
     * whose manifest line reads back whole, and with list_public_key set a
     * SHA-256 hash text. Sends no message (but a level-2 diagnostic for a
     * signed record without a SHA-256). */
    int32_t is_acceptable_record(const kvu_file_manifest_entry *record) const;
    /* 1 when the download of record is checked against its SHA-256. */
    int32_t checks_sha256(const kvu_file_manifest_entry *record) const;

    /* Per-file procedure (file_update.cpp). list holds kvu_file_manifest_entry *. */
    int32_t update_files(const char *host, const char *root_path, const VoidPointerArray *list);
    int32_t download_file(const char *host, const char *root_path, const char *file_name);

    /* Save cadence and progress steps. A failed save ends the process (status 1). */
    void check_manifest_save();
    void save_manifest_on_completion();
    void on_file_progress(int32_t received, int32_t expected);
    void on_file_saved();
    void on_list_progress(int32_t received, int32_t expected);
    /* One body block of the file being downloaded, written elsewhere (the
     * transfer hook): digested and counted; 0 stops the download (the body
     * already exceeds the record's size, or the digest failed). */
    int32_t on_file_body(const char *bytes, int32_t count);
    /* One body block the downloader hands over to be written to output (the
     * open temporary file) as well as digested and counted; 0 stops the
     * download. */
    int32_t on_file_write(FILE *output, const char *bytes, int32_t count);

    /*
     * Makes every file in unsynced_names durable in one pass, before a
     * manifest save; a file that cannot be made so is taken out of the
     * manifest (and counted as not saved), so the save never records it.
     */
    void make_placed_files_durable();

    /* Starts and ends the body check of e (see file_update.cpp): 1 when ready
     * or when e is checked and its body matched; a new start begins again. */
    int32_t start_file_check(const kvu_file_manifest_entry *e);
    int32_t finish_file_check(const kvu_file_manifest_entry *e, int32_t downloaded);
    /* The current file will fetch bytes more from here on (with what it fetched). */
    void plan_file_fetch(int64_t bytes);
    /* One request of the current file ended: its bytes join file_fetched_bytes. */
    void end_file_request();
    /* Opens the partial store in the temporary file's directory and drops
     * every partial whose version is not in list (kvu_file_manifest_entry *). */
    void open_partials(const VoidPointerArray *list);

    /* Sends one line to message_callback when set. */
    void send_message(const char *text);
    int64_t now_seconds() const;
};

/*
 * Makes the directories of path, then path as a new empty file (an entry
 * already there is removed, never followed); 1 on success.
 */
int32_t kvu_create_empty_file(const char *path);

/* Progress forwarders with the updater as user data (downloader callback shape). */
int32_t kvu_updater_file_progress(void *updater, int32_t received, int32_t expected);
int32_t kvu_updater_list_progress(void *updater, int32_t received, int32_t expected);
/* Body observer of the downloader with the updater as user data. */
int32_t kvu_updater_file_body(void *updater, const char *bytes, int32_t count);
/* Body writer of the downloader with the updater as user data. */
int32_t kvu_updater_file_write(void *updater, FILE *output, const char *bytes, int32_t count);

#endif
