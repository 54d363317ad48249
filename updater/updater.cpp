/*
 * kvu_updater set-up, the run, and the exclude and comparison rules. The
 * run's shared record (save cadence, progress) is in update_run.cpp, the
 * per-file procedure in file_update.cpp and the signed list fetch in
 * trusted_list_fetch.cpp; this file calls them and none of them calls back.
 */
#include "updater/updater.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/bounded_string.h"
#include "support/directories.h"
#include "support/text_copy.h"
#include "updater/file_name_check.h"
#include "updater/file_update.h"
#include "updater/remote_manifest_fetch.h"
#include "updater/revalidated_list_fetch.h"
#include "updater/trusted_list_fetch.h"

enum { PRIVATE_DIRECTORY_MODE = 0700 };

kvu_updater::kvu_updater() {}

kvu_updater::~kvu_updater() {}

/* Replaces *slot with a copy of text; 0 when there is no copy to keep. */
static int32_t store_copy(char **slot, const char *text) {
    free_text(slot);
    *slot = dup_text(text);
    return *slot != nullptr;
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

/* 1 when known, the manifest's record, has record's size and version. */
static bool same_as_installed(const kvu_file_manifest_entry *known,
                              const kvu_file_manifest_entry *record) {
    const char *known_hash = known->hash != nullptr ? known->hash : "";
    const char *record_hash = record->hash != nullptr ? record->hash : "";
    return known->size == record->size && strcmp(known_hash, record_hash) == 0;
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
    if (same_as_installed(known, record))
        return 0;
    const char *known_hash = known->hash != nullptr ? known->hash : "";
    const char *record_hash = record->hash != nullptr ? record->hash : "";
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

/* A record whose name only Windows rules refuse, which the manifest already
 * holds: a release that accepted such names installed it, and it stays as
 * it is, neither fetched nor counted as failed, so the game still starts. */
static bool keeps_installed_despite_name(const kvu_updater *u, const kvu_file_manifest_entry *r) {
    int32_t verdict = kvu_check_file_name_as(r->file_name, u->windows_name_rules);
    return kvu_file_name_verdict_is_windows_only(verdict) &&
           u->manifest.find(r->file_name) != nullptr;
}

/* 1 for a list record the loop below would pass over in silence: the
 * manifest holds it with the same size and version, it is not excluded, and
 * it passes the record checks (a name this system accepts, a line that
 * fits, a SHA-256 in a signed list). Such records need not be kept while the
 * list is read. Nothing is reported here: a record that fails a check is
 * kept, and the loop reports it. */
static int32_t installed_as_listed(void *user, const kvu_file_manifest_entry *r) {
    const kvu_updater *u = static_cast<const kvu_updater *>(user);
    const kvu_file_manifest_entry *known = u->manifest.find(r->file_name);
    return known != nullptr && same_as_installed(known, r) && !u->is_excluded(r) &&
           u->passes_record_checks(r);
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
    fetch.route = &route;
    fetch.progress_user_data = this;
    fetch.progress_callback = kvu_updater_list_progress;
    fetch.skip_record = installed_as_listed;
    fetch.skip_record_user = this;
    int32_t record_count = list_public_key != nullptr
                               ? fetch_trusted_list(&fetch, host, root_path, list_file_name)
                               : kvu_fetch_revalidated_list(this, &fetch, host, list_path.text);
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
        } else if (keeps_installed_despite_name(this, r)) {
            if (verbose) {
                msg.clear();
                msg.append("Keeping installed file '").append(r->file_name);
                msg.append("': its name cannot be updated on this system.");
                send_message(msg.text);
            }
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
        prepare_fetcher(host, &download_list); /* no partial is of use any more */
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

int32_t kvu_updater::update_files(const char *host, const char *root_path,
                                  const VoidPointerArray *list) {
    return kvu_update_files(this, host, root_path, list);
}

int32_t kvu_updater::fetch_trusted_list(http_fetch_remote_manifest_data *fetch, const char *host,
                                        const char *root_path, const char *list_file_name) {
    return kvu_fetch_trusted_list(this, fetch, host, root_path, list_file_name);
}
