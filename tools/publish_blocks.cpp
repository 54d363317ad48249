/*
 * Writing, keeping, removing and checking the block indexes beside the
 * served files. The index bytes are made by updater/block_index.cpp, the
 * same code whose parser the launcher runs.
 */
#include "tools/publish_blocks.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/diag.h"
#include "tools/publish_staging.h"
#include "tools/served_list.h"

namespace {

void say_cannot(const char *what, const std::string &path, int error) {
    char text[200];
    fprintf(stderr, "vellmora-publish: cannot %s '%s': %s.\n", what, printable_name(path).c_str(),
            platform_error_text(error, text, sizeof text));
}

// The index name is the served name with the suffix appended, so "data.bin" gets
// "data.bin.vellmora-blocks" in the same directory.
std::string index_path_of(const std::string &target) {
    return target + KVU_BLOCK_INDEX_SUFFIX;
}

/* The parser reports its refusals as launcher diagnostics; here a refusal
 * only means "write a fresh index", which the tool says in its own words. */
int parse_quietly(const std::string &bytes, int64_t size, const char *sha256_hex,
                  kvu_block_index *index) {
    // The mask is process-wide state, so the old value goes back after the parse whether it
    // succeeded or not. The result waits in ok until then.
    int32_t saved = diag_mask;
    diag_set_mask(saved | DIAG_ERROR);
    int ok = kvu_block_index_parse(reinterpret_cast<const unsigned char *>(bytes.data()),
                                   bytes.size(), size, sha256_hex, index);
    diag_set_mask(saved);
    return ok;
}

// INDEX_FILE_READ says only that the bytes were read and fit the limit, not that they parse. The
// failures are kept apart because index_check_begin words each one differently, while
// keep_or_stage_index treats them alike.
enum index_file_read {
    INDEX_FILE_ABSENT,
    INDEX_FILE_NOT_REGULAR,
    INDEX_FILE_TOO_LARGE,
    INDEX_FILE_FAILED,
    INDEX_FILE_READ
};

/* Reads the index file at path: regular files only (no link, FIFO or
 * directory), at most KVU_BLOCK_INDEX_MAX_BYTES. */
index_file_read read_index_file(const std::string &path, std::string &bytes) {
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    platform_open_result opened = platform_open_regular(path.c_str(), &in, &size, &error);
    if (opened == PLATFORM_OPEN_NOT_REGULAR)
        return INDEX_FILE_NOT_REGULAR;
    // The open result does not tell a missing file from one that could not be opened, so the name
    // is looked up again to choose between the two.
    if (opened != PLATFORM_OPEN_REGULAR)
        return platform_lstat_kind(path.c_str()) == PLATFORM_ENTRY_MISSING ? INDEX_FILE_ABSENT
                                                                           : INDEX_FILE_FAILED;
    // One byte more than the limit is asked for, so an oversized file shows itself without relying
    // on the reported size. A file five bytes over the limit yields limit + 1 bytes and is refused
    // as too large.
    bytes.assign(size_t(KVU_BLOCK_INDEX_MAX_BYTES) + 1, '\0');
    bytes.resize(fread(&bytes[0], 1, bytes.size(), in));
    int failed = ferror(in);
    fclose(in);
    if (failed)
        return INDEX_FILE_FAILED;
    return bytes.size() > size_t(KVU_BLOCK_INDEX_MAX_BYTES) ? INDEX_FILE_TOO_LARGE
                                                            : INDEX_FILE_READ;
}

/* Writes bytes to a fresh temporary beside index_target and stages it. */
int stage_index_bytes(const std::string &index_target, const unsigned char *bytes, size_t n,
                      publish_tally *tally) {
    std::string temporary = index_target + PUBLISH_TEMPORARY_SUFFIX;
    FILE *out = create_publish_temporary(temporary);
    if (out == nullptr)
        return 0;
    // Flushing here brings out write errors while the temporary can still be abandoned, and hands
    // the buffered bytes to the system before writeback is started.
    int ok = fwrite(bytes, 1, n, out) == n && fflush(out) == 0;
    if (ok)
        platform_start_writeback(out);
    // Saved before fclose, which may overwrite the last error.
    int error = ok ? 0 : platform_last_error();
    // fclose stands first so that the stream is closed even after a failed write. A failure of
    // fclose itself also rejects the temporary.
    ok = (fclose(out) == 0) && ok;
    if (!ok) {
        say_cannot("write", temporary, error != 0 ? error : platform_last_error());
        platform_remove_file(temporary.c_str());
        return 0;
    }
    // Nothing is renamed here. The entry passes the temporary to whoever works through pending,
    // and indexes_written therefore counts staged indexes, not placed ones.
    tally->pending.push_back(pending_copy{temporary, index_target});
    tally->indexes_written++;
    return 1;
}

/* Builds the index of the regular file at path, which must hash to
 * sha256_hex, and stages it for index_target. */
int stage_index_of_file(const std::string &path, const std::string &index_target,
                        const char *sha256_hex, publish_tally *tally) {
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    if (platform_open_regular(path.c_str(), &in, &size, &error) != PLATFORM_OPEN_REGULAR) {
        say_cannot("read", path, error);
        return 0;
    }
    index_feed feed;
    feed.active = kvu_block_index_builder_start(&feed.builder, KVU_BLOCK_SIZE) != 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = feed.active && md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    // Static to keep 64 KiB off the stack, which means that two threads must not run this function
    // at once.
    static unsigned char block[65536];
    size_t n;
    // Each chunk goes to both the digest and the index builder, so the hash checked below covers
    // exactly the bytes that were indexed.
    while (ok && (n = fread(block, 1, sizeof block, in)) > 0) {
        ok = EVP_DigestUpdate(md, block, n) == 1;
        index_feed_add(&feed, block, n);
    }
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
    // and it must be asked before the stream is closed.
    ok = ok && !ferror(in);
    fclose(in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    char hex[65] = "";
    ok = ok && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(md);
    for (unsigned int i = 0; ok && i < length; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // The comparison is of text, so sha256_hex must be in lowercase. A failed read or digest skips
    // this branch and gets the general message below instead.
    if (ok && strcmp(hex, sha256_hex) != 0) {
        fprintf(stderr, "vellmora-publish: '%s' changed while its block index was made.\n",
                printable_name(path).c_str());
        index_feed_drop(&feed);
        return 0;
    }
    unsigned char *bytes = nullptr;
    size_t size_out = 0;
    ok = ok && feed.active &&
         kvu_block_index_builder_finish(&feed.builder, sha256_hex, &bytes, &size_out);
    feed.active = false;
    index_feed_drop(&feed);
    if (!ok) {
        fprintf(stderr, "vellmora-publish: cannot make the block index of '%s'.\n",
                printable_name(path).c_str());
        return 0;
    }
    // The bytes are written out before the call returns, so the buffer can be freed whether
    // staging succeeded or not.
    ok = stage_index_bytes(index_target, bytes, size_out, tally);
    free(bytes);
    return ok;
}

} // namespace

// The feed must be inactive on entry, since starting it again would overwrite a builder that was
// never released. For a small file the builder is not touched at all.
void index_feed_start(index_feed *feed, uint64_t expected_size) {
    feed->active = needs_block_index(expected_size) &&
                   kvu_block_index_builder_start(&feed->builder, KVU_BLOCK_SIZE);
}

// Bytes must arrive in file order and without gaps. Callers need not check for a small file,
// because an inactive feed ignores them.
void index_feed_add(index_feed *feed, const unsigned char *bytes, size_t n) {
    if (feed->active)
        kvu_block_index_builder_add(&feed->builder, bytes, n);
}

// Clearing the flag makes a second call harmless.
void index_feed_drop(index_feed *feed) {
    if (feed->active)
        kvu_block_index_builder_free(&feed->builder);
    feed->active = false;
}

int stage_copied_index(index_feed *feed, const std::string &temporary, const std::string &target,
                       uint64_t size, const char *sha256_hex, publish_tally *tally) {
    // Decided by the size really copied, not the one expected at the start. A file expected at
    // exactly the threshold but copied one byte shorter has an active feed, which is released
    // here.
    if (!needs_block_index(size)) {
        index_feed_drop(feed);
        return 1;
    }
    // Also reached when the builder could not be started. The temporary is read because target may
    // still hold the previous version until the rename.
    if (!feed->active) /* grew past the threshold while copied */
        return stage_index_of_file(temporary, index_path_of(target), sha256_hex, tally);
    unsigned char *bytes = nullptr;
    size_t n = 0;
    int ok = kvu_block_index_builder_finish(&feed->builder, sha256_hex, &bytes, &n);
    // The builder counts as used up once finish has been called, whatever it returned, so a later
    // index_feed_drop does nothing.
    feed->active = false;
    if (!ok) {
        fprintf(stderr, "vellmora-publish: cannot make the block index of '%s'.\n",
                printable_name(target).c_str());
        return 0;
    }
    ok = stage_index_bytes(index_path_of(target), bytes, n, tally);
    free(bytes);
    return ok;
}

int keep_or_stage_index(const std::string &target, uint64_t size, const char *sha256_hex,
                        publish_tally *tally) {
    if (!needs_block_index(size))
        return 1;
    std::string bytes;
    kvu_block_index index;
    // Any other outcome, from a missing file to a malformed index, leads to a rebuild. The block
    // contents are not recomputed here; index_check_end does that comparison.
    if (read_index_file(index_path_of(target), bytes) == INDEX_FILE_READ &&
        parse_quietly(bytes, int64_t(size), sha256_hex, &index)) {
        // Parsed only as a test, so the result is released at once.
        kvu_block_index_free(&index);
        tally->indexes_kept++;
        return 1;
    }
    return stage_index_of_file(target, index_path_of(target), sha256_hex, tally);
}

uint64_t remove_unneeded_indexes(const std::vector<std::string> &targets) {
    uint64_t failures = 0;
    for (const std::string &target : targets) {
        std::string path = index_path_of(target);
        platform_entry_kind kind = platform_lstat_kind(path.c_str());
        if (kind == PLATFORM_ENTRY_MISSING)
            continue;
        int error = 0;
        // One failure does not stop the loop. With one index missing, one removable and one name
        // taken by a directory, the result is 1.
        if (kind == PLATFORM_ENTRY_DIRECTORY || !platform_remove_file(path.c_str(), &error)) {
            if (kind == PLATFORM_ENTRY_DIRECTORY)
                fprintf(stderr, "vellmora-publish: cannot remove '%s': it is a directory.\n",
                        printable_name(path).c_str());
            else
                say_cannot("remove", path, error);
            failures++;
        }
    }
    return failures;
}

void index_check_begin(index_checker *c, const std::string &target, int64_t size,
                       const std::string &sha256_hex) {
    std::string path = index_path_of(target);
    c->state = INDEX_ABSENT;
    // The sign is tested before the cast, since -1 as uint64_t would be huge and pass for a large
    // file.
    if (size < 0 || !needs_block_index(uint64_t(size)))
        return; /* launchers never ask for the index of a small file */
    switch (read_index_file(path, c->served)) {
    // A large file without an index is INDEX_UNUSABLE, which leaves INDEX_ABSENT for files that
    // are not judged.
    case INDEX_FILE_ABSENT:
        c->state = INDEX_UNUSABLE;
        c->problem = "missing: players fetch the file whole";
        return;
    case INDEX_FILE_NOT_REGULAR:
        c->state = INDEX_UNUSABLE;
        c->problem = "not a regular file (a link, directory or special file)";
        return;
    case INDEX_FILE_TOO_LARGE:
        c->state = INDEX_UNUSABLE;
        c->problem = "larger than a launcher accepts";
        return;
    case INDEX_FILE_FAILED:
        c->state = INDEX_UNUSABLE;
        c->problem = "cannot be read";
        return;
    case INDEX_FILE_READ:
        break;
    }
    kvu_block_index index;
    if (!parse_quietly(c->served, size, sha256_hex.c_str(), &index)) {
        c->state = INDEX_UNUSABLE;
        c->problem = "malformed, or made for another version of the file";
        return;
    }
    // Provisional: the header fits the file, but index_check_end may still change this to
    // INDEX_WRONG.
    c->state = INDEX_GOOD;
    // The rebuild uses the block size stated in the served index, as another size would give
    // different bytes for the same file. It is read before the index is freed.
    c->feed.active = kvu_block_index_builder_start(&c->feed.builder, index.block_size) != 0;
    kvu_block_index_free(&index);
}

void index_check_add(index_checker *c, const unsigned char *bytes, size_t n) {
    if (c->state == INDEX_GOOD)
        index_feed_add(&c->feed, bytes, n);
}

index_check index_check_end(index_checker *c, const std::string &sha256_hex) {
    if (c->state != INDEX_GOOD) {
        index_feed_drop(&c->feed);
        return c->state;
    }
    unsigned char *bytes = nullptr;
    size_t n = 0;
    // sha256_hex must be the digest given to index_check_begin, because the rebuilt index is made
    // for it and then compared whole.
    int built = c->feed.active &&
                kvu_block_index_builder_finish(&c->feed.builder, sha256_hex.c_str(), &bytes, &n);
    c->feed.active = false;
    // The order matters: bytes is used only if the build succeeded, and equal lengths keep memcmp
    // within both buffers.
    if (!built || n != c->served.size() || memcmp(bytes, c->served.data(), n) != 0) {
        c->state = INDEX_WRONG;
        c->problem = "its blocks do not match the file: players fetch more than they need "
                     "(remove it and publish again)";
    }
    free(bytes);
    return c->state;
}
