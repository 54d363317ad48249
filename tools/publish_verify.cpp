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
#include <vector>

#include "platform/exclusive_file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "tools/progress_line.h"
#include "tools/served_list.h"
#include "updater/list_signature.h"

namespace {

struct verify_report {
    uint64_t faults = 0;
    progress_line *progress = nullptr; /* open while the files are checked */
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

/* Loads the raw Ed25519 public key of a PEM file; 0 after a message. */
int load_root_key(const std::string &path, unsigned char key[KVU_LIST_PUBLIC_KEY_SIZE]) {
    FILE *file = fopen(path.c_str(), "rb");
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

/*
 * The list's authenticity: the detached Ed25519 signature over the
 * statement of root path, list name and the compressed list's digest.
 * Where a signed statement with expiry dates and a key certificate lie
 * beside the list, their chain to the root key and the days left belong in
 * this function too; this list format carries neither, so none is printed.
 */
void check_authenticity(const verify_settings &s, const std::string &list_path,
                        const unsigned char list_digest[32], verify_report &r) {
    std::string signature_path = list_path + KVU_LIST_SIGNATURE_SUFFIX;
    std::string signature;
    bool regular = false;
    if (!read_small_file(signature_path, KVU_LIST_SIGNATURE_SIZE, signature, regular)) {
        if (!s.root_key.empty())
            fault(r, "the list is not signed: no " + quoted(signature_path));
        else
            printf("Signature: none (the list is not signed).\n");
        return;
    }
    if (!regular) {
        fault(r, quoted(signature_path) + " is not a regular file");
        return;
    }
    if (signature.size() != KVU_LIST_SIGNATURE_SIZE) {
        fault(r, quoted(signature_path) + " is not a 64-byte signature");
        return;
    }
    if (s.root_key.empty()) {
        printf("Signature: present, not checked (give --root-key PUBLIC.pem).\n");
        return;
    }
    unsigned char key[KVU_LIST_PUBLIC_KEY_SIZE];
    bounded_string statement;
    if (!load_root_key(s.root_key, key)) {
        fault(r, "the root key cannot be used");
        return;
    }
    if (!kvu_build_list_statement(&statement, s.root_path.c_str(), s.list_name.c_str(),
                                  list_digest) ||
        !kvu_verify_list_signature(key, &statement,
                                   reinterpret_cast<const unsigned char *>(signature.data())))
        fault(r, "the signature does not verify with the root key for this root path and list "
                 "name");
    else
        printf("Signature: valid for the root key.\n");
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
    check_authenticity(s, list_path, digest, r);

    progress_line progress;
    progress_start(&progress, stdout, "Checked", records.size(), platform_is_terminal(stdout));
    r.progress = &progress;
    uint64_t done = 0;
    for (const served_record &record : records) {
        check_record(base, record, r);
        progress_update(&progress, ++done);
    }
    progress_finish(&progress);
    r.progress = nullptr;
    printf("Verify: %zu file(s) listed in %s, %llu fault(s).\n", records.size(),
           printable_name(list_path).c_str(), (unsigned long long)r.faults);
    return r.faults == 0 ? 0 : 1;
}
