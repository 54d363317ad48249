/*
 * kvu_updater: one update run. It fetches the server's file list, drops the
 * entries the exclude list names, collects those the local manifest lacks or
 * records with another size or hash text, refuses (before any fetch) a record
 * whose name is unsafe (file_name_check.h) or whose manifest line would not
 * read back whole, and brings each of the others up to date
 * (file_update.cpp): the transfer room brings the new version into a checked
 * local file (transfer/file_fetch.h), and the engine renames it over the old
 * version and records it in the manifest. The manifest is saved
 * at most every 10 seconds while files arrive and once at the end, so an
 * interrupted run keeps what it placed.
 *
 * A hash text of exactly 64 lowercase hex digits is the SHA-256 of the file
 * (unless sha256_labels is cleared in a launcher without a key): the
 * transfer checks size and digest as the file streams in, and a file that
 * differs from its record is not placed (it counts as a failed download);
 * it may resume an interrupted transfer and reuse blocks of the installed
 * version. Any other hash text is an opaque version label. With
 * list_public_key (the publisher's root key) set, the list is used only
 * through a key certificate and update statement that pass the trust
 * decision of trust/update_statement.h against the versions the manifest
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

#include "manifest/file_manifest.h"
#include "manifest/pointer_array.h"
#include "updater/update_run.h"

struct http_fetch_remote_manifest_data;

/* The fields are the run's record (update_run.h), shared with the file loop
 * and the signed list fetch; the object adds set-up and the run itself. */
struct kvu_updater : kvu_update_run {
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
    /* The signed fetch of run_update (trusted_list_fetch.h). Records count or -1. */
    int32_t fetch_trusted_list(http_fetch_remote_manifest_data *fetch, const char *host,
                               const char *root_path, const char *list_file_name);

    int32_t is_excluded(const kvu_file_manifest_entry *record) const;
    int32_t needs_update(const kvu_file_manifest_entry *record);

    /* Per-file procedure (file_update.h). list holds kvu_file_manifest_entry *. */
    int32_t update_files(const char *host, const char *root_path, const VoidPointerArray *list);
};

#endif
