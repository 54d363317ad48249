/*
 * Keep-or-copy for one served file, the durability of the copies, and the
 * removal of files a new list no longer names.
 */
#include "tools/publish_incremental.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/directories.h"
#include "tools/docroot_links.h"
#include "tools/publish_blocks.h"
#include "tools/publish_flush.h"
#include "tools/served_list.h"
#include "manifest/sha256_text.h"

namespace fs = std::filesystem;

namespace {

const size_t block_size = 65536;

/* The one read buffer of the program (single-threaded; no caller holds it
 * across another's call). Allocated once: a fresh zeroed 64 KiB per file
 * costs more than hashing a small file. */
unsigned char *read_block() {
    static std::vector<unsigned char> block(block_size);
    return block.data();
}

std::string error_text(int error) {
    char text[200];
    return platform_error_text(error, text, sizeof text);
}

void say_cannot(const char *what, const std::string &path, int error) {
    fprintf(stderr, "vellmora-publish: cannot %s '%s': %s.\n", what, printable_name(path).c_str(),
            error_text(error).c_str());
}

/* A SHA-256 that is freed with its owner. */
struct sha256 {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    ~sha256() { EVP_MD_CTX_free(md); }
    void add(const unsigned char *bytes, size_t n) {
        ok = ok && EVP_DigestUpdate(md, bytes, n) == 1;
    }
    int finish(char hex[65]) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ok = ok && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 32;
        for (unsigned int i = 0; ok && i < length; i++)
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        return ok;
    }
};

/* Hashes the rest of in; counts its bytes into *size; 0 on a read error. */
int hash_stream(FILE *in, char hex[65], uint64_t *size) {
    sha256 h;
    unsigned char *block = read_block();
    size_t n;
    *size = 0;
    while ((n = fread(block, 1, block_size, in)) > 0) {
        h.add(block, n);
        *size += n;
    }
    return !ferror(in) && h.finish(hex);
}

/*
 * 1 when target is a regular file (not a link) that holds the source's
 * bytes: both are hashed, and the source's digest goes to source_hex
 * either way when it was computed. *served gets the served file's
 * identity, taken before it was read, when it matches.
 */
int served_copy_matches(FILE *source, int64_t source_size, const std::string &target,
                        char source_hex[65], uint64_t *hashed_size,
                        platform_file_identity *served) {
    FILE *in = nullptr;
    int64_t served_size = -1;
    int error = 0;
    if (platform_open_regular(target.c_str(), &in, &served_size, &error) != PLATFORM_OPEN_REGULAR)
        return 0; /* absent, planted link or special file: write a fresh copy */
    platform_file_identity served_identity;
    if (!platform_stream_identity(in, &served_identity))
        served_identity = platform_file_identity{};
    int match = 0;
    char served_hex[65];
    uint64_t served_hashed = 0;
    if (served_size == source_size && hash_stream(source, source_hex, hashed_size) &&
        hash_stream(in, served_hex, &served_hashed))
        match = served_hashed == *hashed_size && memcmp(source_hex, served_hex, 64) == 0;
    if (match)
        *served = served_identity;
    fclose(in);
    return match;
}

/* Copies in to a fresh temporary beside target, hashing the bytes copied
 * and feeding them to the block index of a large file; the temporary (and
 * the index) wait in tally's pending copies to be made durable and renamed
 * with all the others. */
int copy_beside(FILE *in, int64_t source_size, const std::string &source, const std::string &target,
                uint64_t size_limit, char hex[65], uint64_t *size, publish_tally *tally) {
    std::string temporary = target + PUBLISH_TEMPORARY_SUFFIX;
    FILE *out = create_publish_temporary(temporary);
    if (out == nullptr)
        return 0;
    sha256 h;
    index_feed feed;
    index_feed_start(&feed, uint64_t(source_size));
    unsigned char *block = read_block();
    size_t n;
    int ok = 1;
    *size = 0;
    while (ok && (n = fread(block, 1, block_size, in)) > 0) {
        h.add(block, n);
        index_feed_add(&feed, block, n);
        ok = fwrite(block, 1, n, out) == n;
        *size += n;
        if (*size >= size_limit) {
            fprintf(stderr, "vellmora-publish: '%s' grew to 2^31 bytes or more while copied.\n",
                    printable_name(source).c_str());
            ok = 0;
        }
    }
    if (ok && ferror(in)) {
        fprintf(stderr, "vellmora-publish: cannot read '%s'.\n", printable_name(source).c_str());
        ok = 0;
    }
    ok = ok && h.finish(hex) && fflush(out) == 0;
    if (ok)
        platform_start_writeback(out); /* the disk works while the next file is read */
    int error = ok ? 0 : platform_last_error();
    ok = (fclose(out) == 0) && ok;
    if (ok) {
        tally->pending.push_back(pending_copy{temporary, target});
        /* On failure the caller discards every staged copy, this one too. */
        return stage_copied_index(&feed, temporary, target, *size, hex, tally);
    }
    index_feed_drop(&feed);
    say_cannot("write", temporary, error != 0 ? error : platform_last_error());
    platform_remove_file(temporary.c_str());
    return 0;
}

std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace

served_outcome serve_file(const std::string &source, const std::string &target, uint64_t size_limit,
                          published_file *file, publish_tally *tally) {
    FILE *in = nullptr;
    int64_t source_size = 0;
    int error = 0;
    platform_open_result opened = platform_open_regular(source.c_str(), &in, &source_size, &error);
    if (opened != PLATFORM_OPEN_REGULAR) {
        /* The walk followed a link to a regular file; open it the plain way. */
        in = opened == PLATFORM_OPEN_NOT_REGULAR ? platform_open_regular_stream(source.c_str())
                                                 : nullptr;
        if (in == nullptr) {
            say_cannot("read", source, error != 0 ? error : platform_last_error());
            return SERVED_FAILED;
        }
        source_size = platform_file_size(source.c_str());
    }
    /* Taken before any byte is read: a change while reading moves it, so
     * the next run hashes the file again. */
    file->served = platform_file_identity{}; /* a fresh copy is hashed next time */
    if (!platform_stream_identity(in, &file->source))
        file->source = platform_file_identity{};
    served_outcome outcome = SERVED_FAILED;
    char hex[65];
    uint64_t size = 0;
    if (served_copy_matches(in, source_size, target, hex, &size, &file->served)) {
        tally->kept++;
        tally->kept_bytes += size;
        outcome = keep_or_stage_index(target, size, hex, tally) ? SERVED_KEPT : SERVED_FAILED;
    } else {
        bounded_string failed;
        std::string parent = parent_of(target);
        /* Directories made now must reach the disk as entries of their parents. */
        std::vector<std::string> made;
        for (std::string d = parent; !platform_file_exists(d.c_str()) && d != "." && d != "/";
             d = parent_of(d))
            made.push_back(parent_of(d));
        if (!qerl_recursive_mkdir(target.c_str(), 0755, &failed)) { /* makes the parents */
            say_cannot("create directory", failed.c_str(), platform_last_error());
        } else if (fseek(in, 0, SEEK_SET) == 0 &&
                   copy_beside(in, source_size, source, target, size_limit, hex, &size, tally)) {
            tally->copied++;
            tally->copied_bytes += size;
            tally->touched_directories.insert(parent);
            tally->touched_directories.insert(made.begin(), made.end());
            outcome = SERVED_COPIED;
        }
    }
    fclose(in);
    unsigned char digest[32];
    if (outcome != SERVED_FAILED && !kvu_sha256_from_hex(hex, digest))
        outcome = SERVED_FAILED;
    if (outcome == SERVED_FAILED || memcmp(digest, file->sha256, sizeof digest) != 0)
        file->flags &= ~uint32_t(PUBLISHED_DIGEST_RECORDED);
    if (outcome != SERVED_FAILED)
        memcpy(file->sha256, digest, sizeof digest);
    file->size = size;
    return outcome;
}

int keep_unchanged(const std::string &base, const published_file &file, publish_tally *tally) {
    tally->kept++;
    tally->kept_bytes += file.size;
    if (!needs_block_index(file.size))
        return 1;
    char hex[65];
    kvu_sha256_hex(file.sha256, hex);
    return keep_or_stage_index(base + file.name, file.size, hex, tally);
}

namespace {

/*
 * Makes the pending copies durable, the temporaries' data before the
 * renames, or after them the touched directories (the copies' parents and
 * the parents of directories made for them), so that every rename and
 * every directory made stays across a crash. Only what this publication
 * wrote is flushed (publish_flush.h).
 */
int sync_copies(const publish_tally &tally, bool renamed) {
    std::vector<std::string> paths;
    if (renamed) {
        /* A block index staged beside a kept file has its parent here only. */
        std::set<std::string> directories = tally.touched_directories;
        for (const pending_copy &c : tally.pending)
            directories.insert(parent_of(c.target));
        paths.assign(directories.begin(), directories.end());
    } else {
        for (const pending_copy &c : tally.pending)
            paths.push_back(c.temporary);
    }
    std::string failed;
    int error = 0;
    if (flush_paths(paths, renamed ? FLUSH_DIRECTORIES : FLUSH_FILES, &failed, &error))
        return 1;
    say_cannot(renamed ? "make durable the files in" : "make durable", failed, error);
    return 0;
}

} // namespace

int place_copies(publish_tally &tally) {
    /* Data first: a rename must never reach the disk before its file's bytes. */
    if (!sync_copies(tally, false)) {
        discard_copies(tally);
        return 0;
    }
    for (size_t i = 0; i < tally.pending.size(); i++) {
        const pending_copy &c = tally.pending[i];
        if (!platform_replace_file(c.temporary.c_str(), c.target.c_str())) {
            say_cannot("rename into place", c.target, platform_last_error());
            tally.pending.erase(tally.pending.begin(), tally.pending.begin() + long(i));
            discard_copies(tally);
            return 0;
        }
    }
    /* Then the renames, before any list names the files. */
    int ok = sync_copies(tally, true);
    tally.pending.clear();
    return ok;
}

void discard_copies(publish_tally &tally) {
    for (const pending_copy &c : tally.pending)
        platform_remove_file(c.temporary.c_str());
    tally.pending.clear();
}

uint64_t prune_files(const std::string &base, const std::vector<std::string> &names,
                     const std::set<std::string> &keep) {
    uint64_t failures = 0;
    fs::path top = fs::u8path(base).lexically_normal();
    if (!top.has_filename())
        top = top.parent_path(); /* "root/" and "root" are one directory */
    for (const std::string &name : names) {
        if (keep.count(name))
            continue;
        if (served_name_problem(name) != nullptr) {
            /* The earlier list is read back from disk: never let it reach outside. */
            fprintf(stderr, "vellmora-publish: not removing '%s': %s.\n",
                    printable_name(name).c_str(), served_name_problem(name));
            failures++;
            continue;
        }
        /* A directory swapped for a link would lead outside the document root. */
        std::string link = linked_directory(top.string(), name);
        if (!link.empty()) {
            fprintf(stderr,
                    "vellmora-publish: not removing '%s': '%s' is a link where a directory "
                    "should be.\n",
                    printable_name(name).c_str(), printable_name(link).c_str());
            failures++;
            continue;
        }
        fs::path path = top / fs::u8path(name);
        std::error_code ec;
        fs::file_status status = fs::symlink_status(path, ec);
        if (ec || !fs::exists(status))
            continue; /* already gone */
        if (fs::is_directory(status) || !fs::remove(path, ec)) {
            fprintf(stderr, "vellmora-publish: cannot remove '%s'%s.\n",
                    printable_name(name).c_str(),
                    fs::is_directory(status) ? ": it is a directory" : "");
            failures++;
            continue;
        }
        /* Directories the removal left empty go too, up to base itself. */
        for (fs::path dir = path.parent_path(); dir != top && dir.has_relative_path();
             dir = dir.parent_path()) {
            if (!fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec))
                break;
        }
    }
    return failures;
}
