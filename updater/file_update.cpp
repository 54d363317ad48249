/*
 * The per-file half of the update engine (see the header): for every listed
 * file the fetcher (transfer/file_fetch.h) brings a checked new version into
 * a local file, which is renamed over the old version in one step, and the
 * manifest records the list's hash and size. A file that fails anywhere is
 * counted and skipped; only an unwriteable temporary file or destination
 * directory stops the run (result 5).
 *
 * Where a file is asked for: a record with a checked SHA-256 at its by-hash
 * object first (by_hash_path.h), at its name after a 404 there; the first
 * such 404 of the run sends every later request by name (by_hash_absent).
 * To the player a file is its name either way: messages, counts and the
 * manifest do not change.
 *
 * Safety: a listed name is used only when it stays inside the destination
 * directory (no leading separator, no drive colon, no ".." component), and
 * the request path percent-encodes every byte that could change the meaning
 * of the request line. The game directory is writable by others, so:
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
 * manifest save, make_placed_files_durable (update_run.cpp) flushes them in
 * one pass and drops from the manifest any whose data or entry cannot be
 * made durable, so the manifest never vouches for a file a power cut could
 * empty.
 */
#include "updater/file_update.h"

#include <cstdint>
#include <cstring>

#include "manifest/sha256_text.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/file_permissions.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "support/directories.h"
#include "support/text_copy.h"
#include "updater/by_hash_path.h"

enum {
    PRIVATE_DIRECTORY_MODE = 0700,
    WRITABLE_TEMP_MODE = 0600, /* the temporary file's mode after a failed replace */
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

/*
 * The request paths of record e: out->request_path its name and, while the
 * run has met no server without by-hash objects, hash_path its object when
 * its hash text is a checked SHA-256 (a label names no object). Requests
 * sent ahead and the file's own fetch build them alike, so an answer sent
 * ahead is to the path the fetch asks first.
 */
struct request_paths {
    bounded_string name;
    bounded_string hash;
};

static kvu_file_fetch_request request_of(const kvu_update_run *u, const kvu_file_manifest_entry *e,
                                         const char *root_path, request_paths *paths) {
    build_request_path(paths->name, root_path, e->file_name);
    int32_t checked = u->checks_sha256(e);
    const char *hash_path = nullptr;
    if (checked && !u->by_hash_absent) {
        kvu_by_hash_path(&paths->hash, root_path, e->hash);
        hash_path = paths->hash.text;
    }
    return kvu_file_fetch_request{e, paths->name.text, hash_path, nullptr, -1, checked};
}

/*
 * Renames from (the temporary file or an assembled partial) over
 * destination, with the 0777 bits of a
 * regular old version. 1 when placed; else the failure message was sent,
 * the right counter bumped, and the old version is as it was. A directory
 * at destination is an old version that cannot be removed.
 */
static int32_t place_file(kvu_update_run *u, const char *from, const char *destination,
                          const char *name) {
    platform_entry_kind old_kind = platform_lstat_kind(destination);
    if (old_kind == PLATFORM_ENTRY_DIRECTORY) {
        u->send_file_message(name, "' - cannot remove old version.");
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
        kvu_report_file_os_error(name, "cannot replace the old version", os_error);
        u->send_file_message(name, platform_error_is_in_use(os_error)
                                       ? "' - another program is using it.  Close that program "
                                         "(or the game) and start the launcher again."
                                       : "' - cannot write new version.");
        u->stats.failed_save_file_count++;
        return 0;
    }
    return 1;
}

/* Keeps name until the next durability pass; 0 when memory is short. */
static int32_t remember_unsynced(kvu_update_run *u, const char *name) {
    char *copy = dup_text(name);
    if (copy == nullptr)
        return 0;
    if (!u->unsynced_names.push(copy)) {
        free_text(&copy);
        return 0;
    }
    return 1;
}

/*
 * Makes the directories of destination (a file path). Lists name the files
 * of one directory together, so the directory of the previous file is
 * remembered and not walked again: a run of 2,000 small files spares a
 * mkdir per component and file. 1 when the directories exist.
 */
static int32_t make_directories(kvu_update_run *u, const bounded_string &destination) {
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

/* Fills in the installed older version of req's record at destination, worth
 * reusing blocks of: the manifest knows the name and a regular file is there. */
static void find_old_version(const kvu_update_run *u, kvu_file_fetch_request *req,
                             const char *destination) {
    req->old_file_path = nullptr;
    req->old_size = -1;
    const kvu_file_manifest_entry *known = u->manifest.find(req->record->file_name);
    if (known == nullptr || platform_lstat_kind(destination) != PLATFORM_ENTRY_REGULAR)
        return;
    req->old_file_path = destination;
    req->old_size = known->size;
}

static void report_file_counts(kvu_update_run *u, const char *name, double reused, double fetched) {
    u->reused_bytes_total += reused;
    u->fetched_bytes_total += fetched;
    if (!u->verbose)
        return;
    bounded_string msg;
    msg.append("File '").append(name);
    msg.append_format("': %.0f bytes reused, %.0f bytes fetched.", reused, fetched);
    u->send_message(msg.text);
}

/* The path record name is placed at: destination_path/name, or name. */
static void destination_of(const kvu_update_run *u, const char *name, bounded_string *out) {
    out->clear();
    if (u->destination_path[0] != '\0')
        out->append(u->destination_path).append("/");
    out->append(name);
}

/*
 * Sends the requests for the records from first on (the current one itself,
 * before its fetch, or those after it), starting at *next, while the
 * fetcher's window has room (transfer/fetch_window.h): the server and the
 * network work on them while the current file arrives and is placed. A
 * record goes out only once it has passed the checks the loop makes before
 * any request (which the loop then makes again, passing at once); one that
 * fails them is passed over and never requested. Each record is looked at
 * until it is sent or passed over. Nothing is reported here.
 */
static void send_requests_ahead(kvu_update_run *u, const VoidPointerArray *list, int32_t current,
                                int32_t first, int32_t *next, const char *root_path) {
    if (u->file_delay_ms > 0)
        return;
    if (*next < first)
        *next = first;
    const kvu_file_manifest_entry *current_record =
        static_cast<kvu_file_manifest_entry *>(list->get(current));
    for (; *next < list->count; (*next)++) {
        const kvu_file_manifest_entry *e = static_cast<kvu_file_manifest_entry *>(list->get(*next));
        /* A signed record without a SHA-256 is refused by the loop, which says so once. */
        if ((u->list_public_key != nullptr && !kvu_is_sha256_hash_text(e->hash)) ||
            leaves_destination(e->file_name) || !u->is_acceptable_record(e))
            continue;
        bounded_string destination;
        destination_of(u, e->file_name, &destination);
        if ((u->refuse_directory_links &&
             platform_path_has_link(u->destination_path, e->file_name)) ||
            !make_directories(u, destination))
            continue;
        request_paths paths;
        kvu_file_fetch_request req = request_of(u, e, root_path, &paths);
        find_old_version(u, &req, destination.text);
        if (u->fetcher.send_ahead(&req, current_record) == kvu_ahead_full)
            return;
    }
}

/* Where the requests ahead stand in the list, for the fetcher's refill hook. */
struct ahead_cursor {
    kvu_update_run *u;
    const VoidPointerArray *list;
    const char *root_path;
    int32_t current; /* the record under fetch */
    int32_t next;    /* the next record send_requests_ahead looks at */
};

/* The fetcher found a place free during the current fetch: the records
 * after the current one go out now (the current one's request is out). */
static void refill_requests(void *user) {
    ahead_cursor *c = static_cast<ahead_cursor *>(user);
    send_requests_ahead(c->u, c->list, c->current, c->current + 1, &c->next, c->root_path);
}

/* The run's first fetch goes out alone while the run does not know whether
 * the server keeps by-hash objects; once the server accepts its request for
 * one (the head is enough), the others go out without waiting for its body. */
static void refill_once_objects_answer(void *user) {
    ahead_cursor *c = static_cast<ahead_cursor *>(user);
    if (!c->u->fetcher.object_answered)
        return;
    c->u->by_hash_present = 1;
    refill_requests(user);
}

int32_t kvu_update_files(kvu_update_run *u, const char *host, const char *root_path,
                         const VoidPointerArray *list) {
    if (u->temp_download_file == nullptr) {
        u->send_message("No temporary download filename set.");
        return update_no_temp_file;
    }
    if (!kvu_create_empty_file(u->temp_download_file)) {
        u->send_message("Temporary file unwriteable.");
        return update_not_writeable;
    }
    u->temp_file_created = 1;
    if (u->destination_path == nullptr) {
        u->send_message("No destination path set to store downloaded files.");
        return update_no_destination;
    }
    if (!qerl_create_and_check_writeable_directory(u->destination_path, PRIVATE_DIRECTORY_MODE,
                                                   nullptr)) {
        u->send_message("Download base path appears to be unwriteable.");
        return update_not_writeable;
    }

    for (int32_t i = 0; i < list->count; i++) {
        const kvu_file_manifest_entry *e = static_cast<kvu_file_manifest_entry *>(list->get(i));
        u->stats.expected_download_byte_count += e->size;
    }
    u->stats.expected_download_file_count = list->count;
    u->last_manifest_save_time = u->now_seconds();
    u->manifest_dirty = 0;
    u->fetch_expected_bytes = u->stats.expected_download_byte_count;
    u->prepare_fetcher(host, list);
    ahead_cursor cursor = {u, list, root_path, 0, 0};
    int32_t fetches = 0; /* fetches begun */

    for (int32_t i = 0; i < list->count; i++) {
        const kvu_file_manifest_entry *e = static_cast<kvu_file_manifest_entry *>(list->get(i));
        const char *name = e->file_name;
        bounded_string destination;
        destination_of(u, name, &destination);

        bounded_string msg;
        if (u->verbose) {
            msg.append("Updating file '").append(name).append("'.");
            u->send_message(msg.text);
        }
        /* The link check comes before mkdir, which would follow a planted link. */
        if (leaves_destination(name) || !u->is_acceptable_record(e) ||
            (u->refuse_directory_links && platform_path_has_link(u->destination_path, name)) ||
            !make_directories(u, destination)) {
            u->send_file_message(name, "' - cannot create directory.");
            u->stats.failed_save_file_count++;
            continue;
        }

        u->file_fetch_plan = e->size;
        u->file_fetched_bytes = 0.0;
        u->request_bytes = 0.0;
        request_paths paths;
        kvu_file_fetch_request req = request_of(u, e, root_path, &paths);
        find_old_version(u, &req, destination.text);
        kvu_file_fetch_result fetched;
        /* Requests go out in list order, this file's first: the window's
         * other places fill while it arrives. While the run does not know
         * whether the server keeps by-hash objects, its first fetch goes out
         * alone: the answer tells, so an old server costs the run one 404,
         * not one per request out. */
        cursor.current = i;
        u->fetcher.refill_user = &cursor;
        if (fetches > 0 || req.hash_path == nullptr || u->by_hash_present) {
            send_requests_ahead(u, list, i, i, &cursor.next, root_path);
            u->fetcher.refill = refill_requests;
        } else {
            u->fetcher.refill = refill_once_objects_answer;
        }
        fetches++;
        int32_t downloaded = u->fetcher.fetch(&req, &fetched);
        u->fetcher.refill = nullptr;
        if (fetched.hash_missing && !u->by_hash_absent) {
            /* The server keeps no objects: what went out ahead asked for
             * them and would only meet 404s, so it goes out again by name. */
            u->by_hash_absent = 1;
            u->fetcher.drop_ahead();
            cursor.next = i + 1;
        }
        if (fetched.assembled)
            report_file_counts(u, name, double(fetched.counts.resumed + fetched.counts.reused),
                               double(fetched.counts.fetched));
        else
            report_file_counts(u, name, 0.0, u->file_fetched_bytes + u->request_bytes);
        send_requests_ahead(u, list, i, i + 1, &cursor.next, root_path);
        u->stats.current_download_byte_count += e->size;
        /* The percentage counts the file as planned: listed bytes for a whole
         * download, less what was taken locally otherwise. */
        u->fetch_done_bytes += u->file_fetch_plan;
        u->file_fetch_plan = 0.0;
        u->file_fetched_bytes = 0.0;
        u->request_bytes = 0.0;
        if (u->verbose) {
            msg.clear();
            msg.append_format("Received %10.0f / %10.0f bytes.",
                              u->stats.current_download_byte_count,
                              u->stats.expected_download_byte_count);
            u->send_message(msg.text);
        }
        if (!downloaded) {
            u->send_file_message(name, "' - download failed.");
            u->stats.failed_download_file_count++;
        } else if (place_file(u, fetched.ready.text, destination.text, name)) {
            u->fetcher.placed(&fetched);
            bool recorded = u->manifest.update_entry(e) != 0;
            /* Unremembered, it would miss the durability pass: better unrecorded. */
            if (recorded && !remember_unsynced(u, name)) {
                u->manifest.remove_entry(name);
                recorded = false;
            }
            if (!recorded) {
                /* The file is in place but unrecorded; the next run fetches it again. */
                u->send_file_message(name, "' - out of memory recording it.");
                u->stats.failed_save_file_count++;
            } else {
                u->stats.successfully_saved_file_count++;
                u->manifest_dirty = 1;
                u->stats.saved_bytes += e->size;
                u->on_file_saved();
            }
        }
        if (u->file_delay_ms > 0)
            platform_sleep_ms(uint32_t(u->file_delay_ms));
    }
    u->fetcher.drop_ahead();
    if (u->verbose) {
        bounded_string msg;
        msg.append_format("In all: %.0f bytes reused, %.0f bytes fetched.", u->reused_bytes_total,
                          u->fetched_bytes_total);
        u->send_message(msg.text);
    }
    u->save_manifest_on_completion();
    return update_ok;
}
