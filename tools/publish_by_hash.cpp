/*
 * Laying out, remembering, pruning and checking the by-hash objects (see
 * the header). Every name below by-hash is made by this file: 64 lowercase
 * hex digits, optionally followed by the block index suffix, and while
 * being made by the temporary suffix.
 */
#include "tools/publish_by_hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "manifest/sha256_text.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/hard_link.h"
#include "platform/os_error.h"
#include "tools/publish_blocks.h"
#include "tools/publish_flush.h"

namespace fs = std::filesystem;

namespace {

const size_t block_size = 65536;

void say_cannot(const char *what, const std::string &path, int error) {
    char text[200];
    fprintf(stderr, "vellmora-publish: cannot %s '%s': %s.\n", what, printable_name(path).c_str(),
            platform_error_text(error, text, sizeof text));
}

int hex_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* The key of 64 lowercase hex digits at hex (more may follow); 0 when not. */
int key_of(const char *hex, object_key *key) {
    for (size_t i = 0; i < key->size(); i++) {
        int high = hex_value(hex[2 * i]);
        int low = high < 0 ? -1 : hex_value(hex[2 * i + 1]);
        if (low < 0)
            return 0;
        (*key)[i] = (unsigned char)(high * 16 + low);
    }
    return 1;
}

std::string hex_of(const unsigned char digest[32]) {
    char hex[65];
    kvu_sha256_hex(digest, hex);
    return hex;
}

/* True when key's object is known to be in place without a look. */
bool known_present(by_hash_objects *o, const object_key &key) {
    if (!o->vouched)
        return false;
    if (o->present.empty() && !o->replaced_keys.empty()) {
        o->present.reserve(o->replaced_keys.size());
        o->present.insert(o->replaced_keys.begin(), o->replaced_keys.end());
    }
    return o->present.count(key) != 0;
}

bool holds(const std::vector<object_key> &sorted, const object_key &key) {
    return std::binary_search(sorted.begin(), sorted.end(), key);
}

void sort_keys(std::vector<object_key> &keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

/* Makes (or finds) the by-hash directory and holds it open for lookups. */
int open_directory(by_hash_objects *o) {
    if (o->opened)
        return 1;
    platform_mkdir_result made = platform_make_directory(o->directory.c_str(), 0755);
    if (made == PLATFORM_MKDIR_FAILED) {
        say_cannot("create directory", o->directory, platform_last_error());
        return 0;
    }
    /* An entry that appeared since by_hash_begin looked is judged again. */
    if (platform_lstat_kind(o->directory.c_str()) != PLATFORM_ENTRY_DIRECTORY) {
        fprintf(stderr, "vellmora-publish: '%s' is not a directory (a link is never followed).\n",
                printable_name(o->directory).c_str());
        return 0;
    }
    if (!platform_directory_open(&o->open, o->directory.c_str())) {
        say_cannot("open", o->directory, platform_last_error());
        return 0;
    }
    o->made = made == PLATFORM_MKDIR_MADE;
    o->opened = true;
    return 1;
}

/* Copies in to a new temporary, checking the bytes against sha256_hex when
 * given; 1 ok, 0 after a message (the temporary removed). */
int copy_object(FILE *in, const std::string &source, const std::string &temporary,
                const char *sha256_hex) {
    FILE *out = create_publish_temporary(temporary);
    if (out == nullptr)
        return 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    static std::vector<unsigned char> block(block_size);
    size_t n;
    while (ok && (n = fread(block.data(), 1, block.size(), in)) > 0)
        ok = EVP_DigestUpdate(md, block.data(), n) == 1 && fwrite(block.data(), 1, n, out) == n;
    int error = ok && !ferror(in) ? 0 : platform_last_error();
    ok = ok && !ferror(in) && fflush(out) == 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(md);
    if (ok)
        platform_start_writeback(out);
    ok = fclose(out) == 0 && ok;
    if (ok && sha256_hex != nullptr && hex_of(digest) != sha256_hex) {
        fprintf(stderr, "vellmora-publish: '%s' changed while its by-hash object was copied.\n",
                printable_name(source).c_str());
        platform_remove_file(temporary.c_str());
        return 0;
    }
    if (!ok) {
        say_cannot("copy to", temporary, error != 0 ? error : platform_last_error());
        platform_remove_file(temporary.c_str());
    }
    return ok;
}

/* Makes temporary a second name of the file open as in (at source). 1
 * linked, 0 when linking is not possible here, -1 after a message. */
int link_object(FILE *in, const std::string &source, const std::string &temporary) {
    platform_file_identity opened, linked;
    int error = 0;
    platform_link_result made = platform_hard_link(source.c_str(), temporary.c_str(), &error);
    if (made == PLATFORM_LINK_NOT_POSSIBLE)
        return 0;
    if (made == PLATFORM_LINK_FAILED) {
        say_cannot("make the by-hash object", temporary, error);
        return -1;
    }
    /* The name is linked, not the open file: it must still be that file. */
    if (!platform_stream_identity(in, &opened) ||
        !platform_path_identity(temporary.c_str(), 0, &linked) || opened.device != linked.device ||
        opened.inode != linked.inode) {
        fprintf(stderr, "vellmora-publish: '%s' was replaced while its by-hash object was made.\n",
                printable_name(source).c_str());
        platform_remove_file(temporary.c_str());
        return -1;
    }
    return 1;
}

/* The hex SHA-256 of the rest of in; empty when it cannot be read. */
std::string hash_rest(FILE *in) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    static std::vector<unsigned char> block(block_size);
    size_t n;
    while (ok && (n = fread(block.data(), 1, block.size(), in)) > 0)
        ok = EVP_DigestUpdate(md, block.data(), n) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && !ferror(in) && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(md);
    return ok ? hex_of(digest) : std::string();
}

/* Up to limit + 1 bytes of the rest of in. */
std::string read_rest(FILE *in, size_t limit) {
    std::string bytes(limit + 1, '\0');
    bytes.resize(fread(&bytes[0], 1, bytes.size(), in));
    return bytes;
}

/* 1 when the regular object at path holds the bytes of the file open as
 * in (which is left at its start): it is that file, or hashes to
 * sha256_hex, or (an index, sha256_hex null) reads the same. */
int object_holds(const std::string &path, FILE *in, const char *sha256_hex) {
    FILE *object = nullptr;
    int64_t size = 0;
    if (platform_open_regular(path.c_str(), &object, &size) != PLATFORM_OPEN_REGULAR)
        return 0;
    platform_file_identity a, b;
    int same = platform_stream_identity(object, &a) && platform_stream_identity(in, &b) &&
               a.device == b.device && a.inode == b.inode;
    if (!same && sha256_hex != nullptr) {
        same = hash_rest(object) == sha256_hex;
    } else if (!same) {
        const size_t limit = size_t(KVU_BLOCK_INDEX_MAX_BYTES);
        same = read_rest(object, limit) == read_rest(in, limit);
    }
    fclose(object);
    return fseek(in, 0, SEEK_SET) == 0 && same;
}

/*
 * Stages by-hash/name for the regular file at source unless it is there:
 * a regular file of expected_size bytes (expected_size -1: of source's
 * size) that is source itself (a hard link made earlier: one status call
 * of each), or else holds its bytes (hashed against sha256_hex, or for an
 * index compared). sha256_hex, when given, is also what a copy must hash
 * to.
 */
int stage_object(by_hash_objects *o, const std::string &name, const std::string &source,
                 int64_t expected_size, const char *sha256_hex) {
    if (o->staged.count(name))
        return 1; /* a second file with the same bytes */
    platform_file_identity there, served;
    bool have = platform_identity_in(&o->open, name.c_str(), &there) != 0;
    if (have && there.size == expected_size && platform_path_identity(source.c_str(), 0, &served) &&
        served.device == there.device && served.inode == there.inode)
        return 1;
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    if (platform_open_regular(source.c_str(), &in, &size, &error) != PLATFORM_OPEN_REGULAR) {
        say_cannot("read for its by-hash object", source,
                   error != 0 ? error : platform_last_error());
        return 0;
    }
    int ok = 1;
    std::string target = o->directory + "/" + name;
    if (expected_size >= 0 && size != expected_size) {
        fprintf(stderr, "vellmora-publish: '%s' changed after it was placed.\n",
                printable_name(source).c_str());
        ok = 0;
    } else if (have && there.size == size && object_holds(target, in, sha256_hex)) {
        fclose(in);
        return 1;
    }
    std::string temporary = target + PUBLISH_TEMPORARY_SUFFIX;
    /* A stale temporary, or anything planted there: removed, never followed. */
    platform_entry_kind kind = platform_lstat_kind(temporary.c_str());
    if (ok && kind == PLATFORM_ENTRY_DIRECTORY) {
        fprintf(stderr, "vellmora-publish: cannot remove '%s': it is a directory.\n",
                printable_name(temporary).c_str());
        ok = 0;
    } else if (ok && kind != PLATFORM_ENTRY_MISSING &&
               !platform_remove_file(temporary.c_str(), &error)) {
        say_cannot("remove", temporary, error);
        ok = 0;
    }
    int linked = ok ? link_object(in, source, temporary) : -1;
    if (linked == 0) {
        ok = fseek(in, 0, SEEK_SET) == 0 && copy_object(in, source, temporary, sha256_hex);
        if (ok) {
            o->copies.push_back(temporary);
            o->copied++;
        }
    } else {
        ok = linked > 0;
        o->linked += ok ? 1 : 0;
    }
    fclose(in);
    if (ok) {
        o->pending.push_back(pending_copy{temporary, target});
        o->staged.insert(name);
    }
    return ok;
}

} // namespace

bool by_hash_reserved_name(const std::string &name) {
    const std::string directory = BY_HASH_DIRECTORY;
    if (name.size() < directory.size() ||
        (name.size() > directory.size() && name[directory.size()] != '/'))
        return false;
    for (size_t i = 0; i < directory.size(); i++) {
        char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != directory[i])
            return false;
    }
    return true;
}

void by_hash_report(const by_hash_objects *o) {
    if (o->linked + o->copied > 0)
        printf("By-hash objects: %ju new (%ju hard links, %ju copies).\n",
               uintmax_t(o->linked + o->copied), uintmax_t(o->linked), uintmax_t(o->copied));
}

int by_hash_begin(by_hash_objects *o, const std::string &base, const std::string &list_name) {
    o->base = base;
    o->directory = base + BY_HASH_DIRECTORY;
    o->history_path = base + list_name + PUBLISH_HISTORY_SUFFIX;
    platform_entry_kind kind = platform_lstat_kind(o->directory.c_str());
    if (kind == PLATFORM_ENTRY_LINK) {
        fprintf(stderr,
                "vellmora-publish: '%s' is a link where a directory should be; refusing to write "
                "below it; nothing written.\n",
                printable_name(o->directory).c_str());
        return 0;
    }
    if (kind != PLATFORM_ENTRY_MISSING && kind != PLATFORM_ENTRY_DIRECTORY) {
        fprintf(stderr,
                "vellmora-publish: '%s' is not a directory, so the by-hash objects have no "
                "place; nothing written.\n",
                printable_name(o->directory).c_str());
        return 0;
    }
    if (kind == PLATFORM_ENTRY_DIRECTORY && !open_directory(o))
        return 0;
    std::string problem;
    publish_history_result read = read_publish_history(o->history_path, true, o->history, problem);
    if (read == PUBLISH_HISTORY_BAD)
        fprintf(stderr,
                "vellmora-publish: ignoring the history file '%s' (%s); every by-hash object is "
                "looked at, and it starts again from the list this run replaces.\n",
                printable_name(o->history_path).c_str(), problem.c_str());
    o->history_usable = read == PUBLISH_HISTORY_READ;
    return 1;
}

void by_hash_note_replaced_list(by_hash_objects *o, std::vector<object_key> listed,
                                const unsigned char digest[32], bool from_state) {
    o->replaced_list = hex_of(digest);
    const publish_history &h = o->history;
    platform_file_identity now;
    if (!o->history_usable || h.lists.empty() || h.lists[0] != o->replaced_list ||
        h.stamp.size < 0 || !platform_directory_stamp(o->directory.c_str(), &now) ||
        !platform_same_identity(h.stamp, now))
        return;
    /* Nothing was added to or removed from by-hash since the run that
     * placed every object of this list said so. */
    o->replaced_keys = std::move(listed);
    object_key key;
    if (key_of(o->replaced_list.c_str(), &key))
        o->replaced_keys.push_back(key);
    o->vouched = true;
    o->unchanged_listed = from_state;
}

int by_hash_add_file(by_hash_objects *o, const std::string &base, const char *name,
                     size_t name_length, const unsigned char sha256[32], uint64_t size, bool fresh,
                     bool as_recorded) {
    object_key key;
    memcpy(key.data(), sha256, key.size());
    o->listed.push_back(key);
    bool large = needs_block_index(size);
    /* The digest the state that named the replaced list recorded for this
     * name: one of that list's, whose objects are vouched for. */
    if (!large && !fresh && as_recorded && o->vouched && o->unchanged_listed)
        return 1;
    if (!large && !fresh && known_present(o, key))
        return 1;
    if (!open_directory(o))
        return 0;
    std::string served_path = base;
    served_path.append(name, name_length);
    std::string sha256_hex = hex_of(sha256);
    /* A file written anew may have replaced one altered in place behind the
     * tool's back, and a hard-linked object with it: its object is checked. */
    if ((fresh || !known_present(o, key)) &&
        !stage_object(o, sha256_hex, served_path, int64_t(size), sha256_hex.c_str()))
        return 0;
    /* An index beside a kept file is rewritten when it was unusable: its
     * object always follows the index in place (a few per game, and small). */
    return !large || stage_object(o, sha256_hex + KVU_BLOCK_INDEX_SUFFIX,
                                  served_path + KVU_BLOCK_INDEX_SUFFIX, -1, nullptr);
}

void by_hash_discard(by_hash_objects *o) {
    for (const pending_copy &c : o->pending)
        platform_remove_file(c.temporary.c_str());
    o->pending.clear();
    o->copies.clear();
}

int by_hash_place(by_hash_objects *o) {
    if (o->pending.empty())
        return 1;
    std::string failed;
    int error = 0;
    /* A copy's bytes reach the disk before its name; a link's bytes are
     * its served file's, which were made durable when it was placed. */
    if (!flush_paths(o->copies, FLUSH_FILES, &failed, &error)) {
        say_cannot("make durable", failed, error);
        by_hash_discard(o);
        return 0;
    }
    for (size_t i = 0; i < o->pending.size(); i++) {
        const pending_copy &c = o->pending[i];
        if (!platform_replace_file(c.temporary.c_str(), c.target.c_str(), &error)) {
            say_cannot("rename into place", c.target, error);
            o->pending.erase(o->pending.begin(), o->pending.begin() + long(i));
            by_hash_discard(o);
            return 0;
        }
    }
    o->pending.clear();
    o->copies.clear();
    std::vector<std::string> directories = {o->directory};
    if (o->made) /* the new directory must stay an entry of its parent */
        directories.push_back(o->base.substr(0, o->base.size() - 1));
    if (!flush_paths(directories, FLUSH_DIRECTORIES, &failed, &error)) {
        say_cannot("make durable the files in", failed, error);
        return 0;
    }
    o->made = false;
    return 1;
}

int by_hash_place_list(by_hash_objects *o, FILE *out, const std::string &temporary,
                       const unsigned char digest[32]) {
    o->list_sha256 = hex_of(digest);
    long size = fflush(out) == 0 ? ftell(out) : -1;
    int error = 0;
    if (size < 0 || !platform_sync_stream(out, &error)) {
        say_cannot("make durable", temporary, error != 0 ? error : platform_last_error());
        return 0;
    }
    /* The replaced list itself, vouched for: nothing changed. (No set of
     * every file's object is made for this one question.) */
    if (o->vouched && o->list_sha256 == o->replaced_list)
        return 1;
    return open_directory(o) &&
           stage_object(o, o->list_sha256, temporary, int64_t(size), o->list_sha256.c_str()) &&
           by_hash_place(o);
}

void by_hash_remember(by_hash_objects *o, size_t keep) {
    if (o->list_sha256.empty())
        return;
    publish_history before = o->history;
    /* Without a usable history, the list being replaced is the one a
     * player may hold: it is remembered next to the new one. */
    if (!o->history_usable && !o->replaced_list.empty())
        o->history.lists = {o->replaced_list};
    remember_list(o->history, o->list_sha256, keep);
    if (!platform_directory_stamp(o->directory.c_str(), &o->history.stamp))
        o->history.stamp = platform_file_identity{};
    /* An unchanged publication leaves the file as it was: no write, no flush. */
    if (o->history_usable && before.lists == o->history.lists &&
        platform_same_identity(before.stamp, o->history.stamp))
        return;
    if (write_publish_history(o->history_path, o->history))
        o->history_usable = true;
    else
        fprintf(stderr, "vellmora-publish: the next publication looks at every by-hash object.\n");
}

namespace {

/* Adds to keep the list object named hex and every file digest it lists.
 * An absent list names nothing (it was pruned: no player can fetch it by
 * its digest any more); 0 after a message when it cannot be read. */
int keep_list_objects(const by_hash_objects *o, const std::string &hex,
                      std::vector<object_key> &keep) {
    object_key key;
    if (!key_of(hex.c_str(), &key))
        return 0;
    keep.push_back(key);
    std::vector<served_record> records;
    unsigned char digest[32];
    std::string problem;
    std::string path = o->directory + "/" + hex;
    served_list_result read = read_served_list(path, records, digest, problem);
    if (read == SERVED_LIST_ABSENT)
        return 1;
    if (read == SERVED_LIST_READ && hex_of(digest) != hex)
        problem = "its bytes do not hash to its name";
    if (read != SERVED_LIST_READ || hex_of(digest) != hex) {
        fprintf(stderr, "vellmora-publish: cannot read the remembered list '%s' (%s).\n",
                printable_name(path).c_str(), problem.c_str());
        return 0;
    }
    for (const served_record &r : records) {
        if (r.hash.size() == 64 && key_of(r.hash.c_str(), &key))
            keep.push_back(key);
    }
    return 1;
}

/* The lists that other list names in the same root path remember: their
 * objects share the directory. 0 after a message when one cannot be read. */
int keep_other_lists(const by_hash_objects *o, std::vector<object_key> &keep) {
    std::error_code ec;
    const std::string suffix = PUBLISH_HISTORY_SUFFIX;
    std::string own = o->history_path.substr(o->base.size());
    for (fs::directory_iterator it(fs::u8path(o->base), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name == own || name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), std::string::npos, suffix) != 0)
            continue;
        publish_history other;
        std::string problem;
        if (read_publish_history(it->path().string(), false, other, problem) ==
            PUBLISH_HISTORY_BAD) {
            fprintf(stderr, "vellmora-publish: cannot read the history file '%s' (%s).\n",
                    printable_name(it->path().string()).c_str(), problem.c_str());
            return 0;
        }
        for (const std::string &list : other.lists) {
            if (!keep_list_objects(o, list, keep))
                return 0;
        }
    }
    if (ec) {
        fprintf(stderr, "vellmora-publish: cannot read the directory '%s': %s.\n",
                printable_name(o->base).c_str(), ec.message().c_str());
        return 0;
    }
    return 1;
}

/* The digest an entry of by-hash is named after, and whether it is a
 * temporary; 0 for a name this tool does not make (left alone). */
int object_name(const std::string &name, object_key *key, bool *temporary) {
    if (name.size() < 64 || !key_of(name.c_str(), key))
        return 0;
    std::string rest = name.substr(64);
    const std::string index = KVU_BLOCK_INDEX_SUFFIX, staging = PUBLISH_TEMPORARY_SUFFIX;
    *temporary = rest == staging || rest == index + staging;
    return rest.empty() || rest == index || *temporary;
}

} // namespace

uint64_t by_hash_prune(by_hash_objects *o) {
    std::vector<object_key> keep = o->listed;
    int known = 1;
    object_key key;
    for (const std::string &list : o->history.lists) {
        /* The new list's files are in listed already: not read back. */
        if (list == o->list_sha256 && key_of(list.c_str(), &key))
            keep.push_back(key);
        else
            known = known && keep_list_objects(o, list, keep);
    }
    known = known && keep_other_lists(o, keep);
    if (!known) {
        fprintf(stderr, "vellmora-publish: no by-hash object is pruned: what a remembered list "
                        "names is not known.\n");
        return 1;
    }
    sort_keys(keep);
    platform_entry_kind kind = platform_lstat_kind(o->directory.c_str());
    if (kind == PLATFORM_ENTRY_MISSING)
        return 0;
    if (kind != PLATFORM_ENTRY_DIRECTORY) {
        fprintf(stderr,
                "vellmora-publish: not pruning '%s': not a directory (a link is never "
                "followed).\n",
                printable_name(o->directory).c_str());
        return 1;
    }
    uint64_t removed = 0, failed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::u8path(o->directory), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool temporary = false;
        if (!object_name(name, &key, &temporary) || (!temporary && holds(keep, key)))
            continue;
        std::string path = o->directory + "/" + name;
        int error = 0;
        if (platform_lstat_kind(path.c_str()) == PLATFORM_ENTRY_DIRECTORY) {
            fprintf(stderr, "vellmora-publish: cannot remove '%s': it is a directory.\n",
                    printable_name(path).c_str());
            failed++;
        } else if (!platform_remove_file(path.c_str(), &error)) {
            say_cannot("remove", path, error);
            failed++;
        } else {
            removed++;
        }
    }
    if (ec) {
        fprintf(stderr, "vellmora-publish: cannot read the directory '%s': %s.\n",
                printable_name(o->directory).c_str(), ec.message().c_str());
        failed++;
    }
    if (removed > 0)
        printf("Pruned %ju by-hash object(s) that no list of the last %zu publication(s) "
               "names.\n",
               uintmax_t(removed), o->history.lists.size());
    /* The stamp moved with the removals: recorded again so the next run
     * still trusts the objects of the list in place. */
    if (removed > 0 && o->history_usable &&
        platform_directory_stamp(o->directory.c_str(), &o->history.stamp) &&
        !write_publish_history(o->history_path, o->history))
        fprintf(stderr, "vellmora-publish: the next publication looks at every by-hash object.\n");
    return failed;
}

namespace {

/* Reads at most limit + 1 bytes of the regular file at path; 0 when it cannot. */
int read_bounded(const std::string &path, size_t limit, std::string &bytes) {
    FILE *in = nullptr;
    int64_t size = 0;
    if (platform_open_regular(path.c_str(), &in, &size) != PLATFORM_OPEN_REGULAR)
        return 0;
    bytes.assign(limit + 1, '\0');
    bytes.resize(fread(&bytes[0], 1, bytes.size(), in));
    int ok = !ferror(in);
    fclose(in);
    return ok;
}

} // namespace

std::string by_hash_object_problem(const std::string &directory, const std::string &name,
                                   const std::string &served_path, int64_t size,
                                   const std::string &sha256_hex, bool index) {
    std::string path = directory + "/" + name;
    FILE *in = nullptr;
    int64_t object_size = 0;
    int error = 0;
    platform_open_result opened = platform_open_regular(path.c_str(), &in, &object_size, &error);
    if (opened == PLATFORM_OPEN_NOT_REGULAR)
        return "not a regular file (a link, directory or special file)";
    if (opened != PLATFORM_OPEN_REGULAR) {
        if (platform_lstat_kind(path.c_str()) == PLATFORM_ENTRY_MISSING)
            return "missing";
        char text[200];
        return std::string("cannot open: ") + platform_error_text(error, text, sizeof text);
    }
    platform_file_identity object, served;
    /* The served file's own name: its bytes were checked with it. */
    bool same = platform_stream_identity(in, &object) &&
                platform_path_identity(served_path.c_str(), 0, &served) &&
                object.device == served.device && object.inode == served.inode;
    std::string problem;
    if (same) {
        /* Checked as the served file: a fault there is reported once. */
    } else if (index) {
        std::string beside;
        const size_t limit = size_t(KVU_BLOCK_INDEX_MAX_BYTES);
        if (!read_bounded(served_path, limit, beside) || read_rest(in, limit) != beside)
            problem = "differs from the block index beside the file";
    } else if (object_size != size) {
        problem = std::to_string(object_size) + " bytes, listed as " + std::to_string(size);
    } else {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
        static std::vector<unsigned char> block(block_size);
        uint64_t read = 0;
        size_t n;
        /* No further than one byte past the listed size. */
        while (ok && read <= uint64_t(size) && (n = fread(block.data(), 1, block.size(), in)) > 0) {
            ok = EVP_DigestUpdate(md, block.data(), n) == 1;
            read += n;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ok = ok && !ferror(in) && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 32;
        EVP_MD_CTX_free(md);
        if (!ok)
            problem = "cannot read it";
        else if (read != uint64_t(size))
            problem = std::to_string(read) + " bytes read, listed as " + std::to_string(size);
        else if (hex_of(digest) != sha256_hex)
            problem = "SHA-256 " + hex_of(digest) + ", listed as " + sha256_hex;
    }
    fclose(in);
    return problem;
}
