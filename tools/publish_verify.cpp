/*
 * The verify run: the list first (nothing else is trusted before it reads
 * back), then its authenticity, then every record's file in list order.
 * Faults are counted, never fatal, so one run shows all of them.
 */
#include "tools/publish_verify.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>
#include <set>
#include <string>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "tools/progress_line.h"
#include "tools/publish_blocks.h"
#include "tools/publish_by_hash.h"
#include "tools/docroot_links.h"
#include "tools/served_list.h"
#include "manifest/sha256_text.h"
#include "trust/update_statement.h"

namespace {

struct verify_report {
    uint64_t faults = 0;
    uint64_t warnings = 0; /* block index trouble: costs players downloads, not correctness */
    progress_line *progress = nullptr;       /* open while the files are checked */
    std::set<std::string> plain_directories; /* below the root path, seen not to be links */
};

void fault(verify_report &r, const std::string &text) {
    if (r.progress != nullptr)
        progress_finish(r.progress); /* a fault starts a line of its own */
    printf("FAULT %s\n", text.c_str());
    r.faults++;
}

std::string quoted(const std::string &name) {
    return "'" + printable_name(name) + "'";
}

void warning(verify_report &r, const std::string &text) {
    if (r.progress != nullptr)
        progress_finish(r.progress);
    printf("WARNING %s\n", text.c_str());
    r.warnings++;
}

/* Loads the raw Ed25519 public key of a PEM file; 0 after a message. */
int load_root_key(const std::string &path, unsigned char key[KVU_LIST_PUBLIC_KEY_SIZE]) {
    FILE *file = platform_open_regular_stream(path.c_str());
    EVP_PKEY *pkey = file != nullptr ? PEM_read_PUBKEY(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    size_t length = KVU_LIST_PUBLIC_KEY_SIZE;
    int ok = pkey != nullptr && EVP_PKEY_get_id(pkey) == EVP_PKEY_ED25519 &&
             EVP_PKEY_get_raw_public_key(pkey, key, &length) == 1 &&
             length == KVU_LIST_PUBLIC_KEY_SIZE;
    EVP_PKEY_free(pkey);
    if (!ok)
        fprintf(stderr, "vellmora-publish: '%s' is not an Ed25519 public key in PEM form.\n",
                path.c_str());
    return ok;
}

/* Reads a small regular file whole (at most limit bytes); 0 when absent. */
int read_small_file(const std::string &path, size_t limit, std::string &bytes, bool &regular) {
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    platform_open_result opened = platform_open_regular(path.c_str(), &in, &size, &error);
    regular = opened == PLATFORM_OPEN_REGULAR;
    if (opened == PLATFORM_OPEN_NOT_REGULAR)
        return 1;
    if (opened != PLATFORM_OPEN_REGULAR)
        return 0;
    bytes.assign(limit + 1, '\0');
    bytes.resize(fread(&bytes[0], 1, limit + 1, in));
    fclose(in);
    return 1;
}

/* Whole days from now to expires, rounded down; negative once past. */
long long days_left(int64_t expires, int64_t now) {
    int64_t seconds = expires - now;
    return (long long)(seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400));
}

/*
 * The list's authenticity: the key certificate (signed by the root key) and
 * the update statement (signed by the certified key) beside the list, judged
 * as a launcher that has accepted nothing yet would judge them, then the
 * statement's sizes and digest against the list as served. Expiry is a
 * fault here (launchers refuse it); the days left are printed either way.
 */
void check_authenticity(const verify_settings &s, const std::string &list_path,
                        const unsigned char list_digest[32], int64_t list_length,
                        uint64_t record_count, verify_report &r) {
    std::string certificate_path = list_path + KVU_CERTIFICATE_SUFFIX;
    std::string statement_path = list_path + KVU_STATEMENT_SUFFIX;
    std::string certificate, statement;
    bool certificate_regular = false, statement_regular = false;
    int have_certificate = read_small_file(certificate_path, KVU_SIGNED_DOCUMENT_MAX_BYTES,
                                           certificate, certificate_regular);
    int have_statement = read_small_file(statement_path, KVU_SIGNED_DOCUMENT_MAX_BYTES, statement,
                                         statement_regular);
    if (!have_certificate && !have_statement) {
        if (!s.root_key.empty())
            fault(r, "the list is not signed: no " + quoted(statement_path));
        else
            printf("Signature: none (the list is not signed).\n");
        return;
    }
    if (!have_certificate || !certificate_regular) {
        fault(r, quoted(certificate_path) + " is missing or not a regular file");
        return;
    }
    if (!have_statement || !statement_regular) {
        fault(r, quoted(statement_path) + " is missing or not a regular file");
        return;
    }
    kvu_key_certificate c{};
    kvu_update_statement st{};
    if (!kvu_parse_key_certificate(certificate.data(), int32_t(certificate.size()), &c)) {
        fault(r, quoted(certificate_path) + " is not a key certificate");
        return;
    }
    if (!kvu_parse_update_statement(statement.data(), int32_t(statement.size()), &st)) {
        fault(r, quoted(statement_path) + " is not an update statement");
        return;
    }
    int64_t now = int64_t(time(nullptr));
    if (s.root_key.empty()) {
        printf("Signature: present, not checked (give --root-key PUBLIC.pem).\n");
    } else {
        unsigned char key[KVU_LIST_PUBLIC_KEY_SIZE];
        if (!load_root_key(s.root_key, key)) {
            fault(r, "the root key cannot be used");
            return;
        }
        kvu_accepted_versions nothing_yet{0, 0};
        bounded_string reason;
        int32_t trust =
            kvu_check_update_trust(key, certificate.data(), int32_t(certificate.size()),
                                   statement.data(), int32_t(statement.size()), s.root_path.c_str(),
                                   s.list_name.c_str(), now, &nothing_yet, &c, &st, &reason);
        if (trust != trust_ok && trust != trust_certificate_expired &&
            trust != trust_statement_expired) {
            fault(r, std::string("the signed files do not hold: ") + reason.text);
            return;
        }
        printf("Signature: valid for the root key.\n");
    }
    printf("Certificate: version %lld, %lld day(s) left.\n", (long long)c.version,
           days_left(c.expires, now));
    printf("Statement: version %lld, %lld day(s) left.\n", (long long)st.version,
           days_left(st.expires, now));
    if (c.expires < now)
        fault(r, "the key certificate has expired");
    if (st.expires < now)
        fault(r, "the update statement has expired");
    if (st.compressed_length != list_length ||
        memcmp(st.compressed_sha256, list_digest, KVU_SHA256_SIZE) != 0)
        fault(r, "the update list differs from its statement's length or SHA-256");
    else if (uint64_t(st.records) != record_count)
        fault(r, "the update list holds another number of records than its statement");
}

/* Checks one record's served file. */
void check_record(const std::string &base, const served_record &record, verify_report &r) {
    std::string name = quoted(record.name);
    if (const char *problem = served_name_problem(record.name)) {
        fault(r, name + ": " + problem + " (not opened)");
        return;
    }
    if (!kvu_is_sha256_hash_text(record.hash.c_str())) {
        fault(r, name + ": the record holds no SHA-256 (hash text '" + printable_name(record.hash) +
                     "')");
        return;
    }
    std::string link = linked_directory(base, record.name, &r.plain_directories);
    if (!link.empty()) {
        fault(r,
              name + ": " + quoted(link) + " is a link where a directory should be (not opened)");
        return;
    }
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    platform_open_result opened =
        platform_open_regular((base + record.name).c_str(), &in, &size, &error);
    if (opened == PLATFORM_OPEN_NOT_REGULAR) {
        fault(r, name + ": not a regular file (a link, directory or special file)");
        return;
    }
    if (opened != PLATFORM_OPEN_REGULAR) {
        char text[200];
        fault(r, name + ": cannot open: " + platform_error_text(error, text, sizeof text));
        return;
    }
    index_checker index;
    index_check_begin(&index, base + record.name, record.size, record.hash);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    static std::vector<unsigned char> block(65536); /* once, not per file */
    uint64_t read = 0;
    size_t n;
    /* Read no further than one byte past the listed size: a huge or growing
     * file is a fault either way, and need not be hashed to the end. */
    while (ok && read <= uint64_t(record.size) &&
           (n = fread(block.data(), 1, block.size(), in)) > 0) {
        ok = EVP_DigestUpdate(md, block.data(), n) == 1;
        index_check_add(&index, block.data(), n);
        read += n;
    }
    ok = ok && !ferror(in);
    fclose(in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(md);
    char hex[65];
    if (!ok) {
        fault(r, name + ": cannot read it");
    } else if (read != uint64_t(record.size) || size != record.size) {
        fault(r, name + ": " + std::to_string(size) + " bytes, listed as " +
                     std::to_string(record.size));
    } else {
        kvu_sha256_hex(digest, hex);
        if (record.hash != hex)
            fault(r, name + ": SHA-256 " + hex + ", listed as " + record.hash);
        else if (index_check_end(&index, record.hash) != INDEX_ABSENT && index.state != INDEX_GOOD)
            warning(r, quoted(record.name + KVU_BLOCK_INDEX_SUFFIX) + ": " + index.problem);
    }
    /* A file that is itself at fault: its index is not worth judging. */
    index_feed_drop(&index.feed);
}

/*
 * The by-hash objects of the list and of every listed file: present,
 * regular, of the listed size and SHA-256 (an object that is the served
 * file itself, a hard link, was checked with it). A block index object that
 * is missing or differs from the index beside its file is a warning, as
 * that index is.
 */
void check_objects(const std::string &base, const std::string &list_path,
                   const std::vector<served_record> &records, const unsigned char list_digest[32],
                   int64_t list_length, verify_report &r) {
    std::string directory = base + BY_HASH_DIRECTORY;
    platform_entry_kind kind = platform_lstat_kind(directory.c_str());
    if (kind == PLATFORM_ENTRY_MISSING) {
        fault(r, "no " + quoted(directory) +
                     ": launchers fetch every file by its name (publish "
                     "again to lay out the by-hash objects)");
        return;
    }
    if (kind != PLATFORM_ENTRY_DIRECTORY) {
        fault(r, quoted(directory) + " is not a directory (a link is never followed)");
        return;
    }
    char list_hex[65];
    kvu_sha256_hex(list_digest, list_hex);
    std::string problem =
        by_hash_object_problem(directory, list_hex, list_path, list_length, list_hex, false);
    if (!problem.empty())
        fault(r, "the list's by-hash object " +
                     quoted(BY_HASH_DIRECTORY "/" + std::string(list_hex)) + ": " + problem);
    std::set<std::string> checked;
    for (const served_record &record : records) {
        if (served_name_problem(record.name) != nullptr ||
            !kvu_is_sha256_hash_text(record.hash.c_str()) || !checked.insert(record.hash).second)
            continue; /* a fault of its own already, or checked for an earlier record */
        std::string served = base + record.name;
        problem =
            by_hash_object_problem(directory, record.hash, served, record.size, record.hash, false);
        if (!problem.empty())
            fault(r, "the by-hash object of " + quoted(record.name) + " (" +
                         quoted(BY_HASH_DIRECTORY "/" + record.hash) + "): " + problem);
        std::string index = served + KVU_BLOCK_INDEX_SUFFIX;
        if (record.size < 0 || !needs_block_index(uint64_t(record.size)) ||
            platform_lstat_kind(index.c_str()) != PLATFORM_ENTRY_REGULAR)
            continue; /* no index to serve: the index check has said so */
        problem = by_hash_object_problem(directory, record.hash + KVU_BLOCK_INDEX_SUFFIX, index, -1,
                                         record.hash, true);
        if (!problem.empty())
            warning(r, "the block index object of " + quoted(record.name) + ": " + problem);
    }
}

} // namespace

int run_verify(const verify_settings &s) {
    verify_report r;
    std::string base = s.docroot + s.root_path + "/";
    std::string list_path = base + s.list_name;
    if (!s.root_key.empty()) {
        unsigned char key[KVU_LIST_PUBLIC_KEY_SIZE];
        if (!load_root_key(s.root_key, key))
            return 2;
    }
    std::string link = linked_root_path(s.docroot, s.root_path);
    if (!link.empty()) {
        fault(r, quoted(s.docroot + link) + " is a link where a directory should be");
        printf("Verify: %llu fault(s); nothing else checked.\n", (unsigned long long)r.faults);
        return 1;
    }
    std::vector<served_record> records;
    unsigned char digest[32];
    std::string problem;
    served_list_result read = read_served_list(list_path, records, digest, problem);
    if (read == SERVED_LIST_ABSENT)
        fault(r, "no update list at " + quoted(list_path));
    else if (read == SERVED_LIST_BAD)
        fault(r, "the update list " + quoted(list_path) + " cannot be used: " + problem);
    if (read != SERVED_LIST_READ) {
        printf("Verify: %llu fault(s); nothing else checked.\n", (unsigned long long)r.faults);
        return 1;
    }
    int64_t list_length = platform_file_size(list_path.c_str());
    check_authenticity(s, list_path, digest, list_length, records.size(), r);

    uint64_t listed_bytes = 0;
    for (const served_record &record : records)
        listed_bytes += record.size > 0 ? uint64_t(record.size) : 0;
    progress_line progress;
    progress_start(&progress, stdout, "Checked", records.size(), listed_bytes,
                   platform_is_terminal(stdout));
    r.progress = &progress;
    uint64_t done = 0, done_bytes = 0;
    for (const served_record &record : records) {
        check_record(base, record, r);
        done_bytes += record.size > 0 ? uint64_t(record.size) : 0;
        progress_update(&progress, ++done, done_bytes);
    }
    progress_finish(&progress);
    r.progress = nullptr;
    check_objects(base, list_path, records, digest, list_length, r);
    printf("Verify: %zu file(s) listed in %s, %llu fault(s).\n", records.size(),
           printable_name(list_path).c_str(), (unsigned long long)r.faults);
    if (r.warnings > 0)
        printf("Verify: %llu warning(s) about block indexes: players fetch more than they need, "
               "files stay correct.\n",
               (unsigned long long)r.warnings);
    return r.faults == 0 ? 0 : 1;
}
