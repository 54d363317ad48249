/*
 * vellmora-publish's key certificates and update statements (see the
 * header). Keys are OpenSSL Ed25519 keys in PEM; documents are built by the
 * launcher's own formatter and parser, so the tool cannot write a form the
 * launcher reads differently.
 */
#include "tools/publish_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "tools/publish_staging.h"
#include "trust/update_statement.h"

namespace {

const int64_t day_seconds = 86400;
const int64_t default_certificate_days = 365;
const int64_t default_statement_days = 7;

// Null until publish_signing_load succeeds in reading a key. It stays loaded after a later check
// there fails, so publish_signing_release is what frees it.
EVP_PKEY *signing_key = nullptr; /* --sign, loaded by publish_signing_load */
// Kept as the bytes read because publish_signing_write puts this same text beside the list, with
// no reformatting that could part it from its signature.
std::string certificate_text;    /* --cert as read */
kvu_key_certificate certificate; /* parsed certificate_text */

// Returns 0 so that a caller can report and fail in one statement, "return fail(...)".
int fail(const char *text, const std::string &name) {
    fprintf(stderr, "vellmora-publish: %s '%s'.\n", text, name.c_str());
    return 0;
}

/* An encrypted key would make OpenSSL ask on the terminal; refuse it instead. */
int no_passphrase(char *, int, int, void *) {
    // A negative length tells OpenSSL that no passphrase was given, so the PEM read returns null
    // and load_private reports the key as unusable.
    return -1;
}

// The caller owns the key returned and must free it with EVP_PKEY_free. Null comes after a
// message, so callers add none of their own.
EVP_PKEY *load_private(const std::string &path) {
    FILE *f = platform_open_regular_stream(path.c_str());
    if (f == nullptr) {
        fail("cannot read the key", path);
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, no_passphrase, nullptr);
    fclose(f);
    // A PEM that cannot be read and a key of another type share this branch, since EVP_PKEY_free
    // accepts null.
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        fail("not an unencrypted Ed25519 private key in PEM form:", path);
        return nullptr;
    }
    return key;
}

// length goes in as the room in out and comes back as the bytes written, so the second test
// refuses a key of any other size.
int raw_public(EVP_PKEY *key, unsigned char out[KVU_LIST_PUBLIC_KEY_SIZE]) {
    size_t length = KVU_LIST_PUBLIC_KEY_SIZE;
    return EVP_PKEY_get_raw_public_key(key, out, &length) == 1 &&
           length == KVU_LIST_PUBLIC_KEY_SIZE;
}

/* Whole small file into text; 0 when it cannot be read or exceeds limit. */
int read_small(const std::string &path, std::string &text, size_t limit) {
    FILE *f = platform_open_regular_stream(path.c_str());
    if (f == nullptr)
        return 0;
    // One byte beyond the limit tells a file that just fits from one that is too long. With a
    // limit of 100, a file of 100 bytes gives n = 100 and passes, while a longer one gives n = 101
    // and fails instead of being cut silently.
    std::vector<char> buffer(limit + 1);
    size_t n = fread(buffer.data(), 1, buffer.size(), f);
    int ok = !ferror(f) && n <= limit;
    fclose(f);
    // Filled even when the result is 0, so callers must test the result before using text.
    text.assign(buffer.data(), n);
    return ok;
}

/* Writes text to a fresh temporary beside path, created exclusively
 * without following a link planted at its name and never opening a FIFO
 * there (create_publish_temporary); the caller renames it into place. */
int write_replacing(const std::string &path, const std::string &text, std::string *temporary) {
    *temporary = path + PUBLISH_TEMPORARY_SUFFIX;
    FILE *out = create_publish_temporary(*temporary);
    if (out == nullptr)
        return 0;
    int ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose stands first so that it runs after a short write too. It also counts as part of the
    // write: buffered bytes may reach the file only here, and a full disk can show up no earlier.
    ok = (fclose(out) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "vellmora-publish: cannot write '%s': %s.\n", temporary->c_str(),
                strerror(errno));
        // Nothing is left for the caller to remove after a 0; after a 1 the closed temporary is
        // the caller's to rename or remove.
        platform_remove_file(temporary->c_str());
    }
    return ok;
}

/* Signs body with key, checks the signature with the key's public half and
 * returns the whole document in out. */
int sign_document(EVP_PKEY *key, const bounded_string &body, std::string &out) {
    unsigned char signature[KVU_LIST_SIGNATURE_SIZE];
    unsigned char public_key[KVU_LIST_PUBLIC_KEY_SIZE];
    size_t signature_length = sizeof signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so no digest is named and the body is signed in a single
    // call. The chain then checks the result with kvu_verify_ed25519 against the public half of
    // the same key, and any failure leaves out untouched.
    int ok = context != nullptr &&
             EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestSign(context, signature, &signature_length,
                            reinterpret_cast<const unsigned char *>(body.text),
                            size_t(body.length)) == 1 &&
             signature_length == sizeof signature && raw_public(key, public_key) &&
             kvu_verify_ed25519(public_key, body.text, body.length, signature);
    EVP_MD_CTX_free(context);
    if (!ok)
        return 0;
    // The signature covers the body alone; its own line is appended afterwards and is not part of
    // what was signed.
    bounded_string whole;
    whole.append(body.text);
    kvu_append_signature_line(&whole, signature);
    out.assign(whole.text, size_t(whole.length));
    return 1;
}

// --expires-at wins over --valid-days, and a negative value means not given. With neither, a
// default of 7 days at time 1,000,000 gives 1,000,000 + 7 * 86400 = 1,604,800. An explicit 0 days
// counts as given and expires now.
int64_t expiry(const publish_signing_options &o, int64_t default_days) {
    if (o.expires_at >= 0)
        return o.expires_at;
    return int64_t(time(nullptr)) + (o.valid_days >= 0 ? o.valid_days : default_days) * day_seconds;
}

/* 1 when version may be signed with this expiry; else 0 after saying why:
 * launchers refuse a version above its document's expiry. A version left
 * open (explicit false) is let through on a document already expired, which
 * launchers refuse as out of date anyway (a test of that refusal signs one). */
int version_within_expiry(const char *what, int64_t version, int64_t expires,
                          bool explicit_version) {
    // With the clock at 150 and an expiry of 100, version 200 passes when left open but is refused
    // when given by --version. With an expiry of 300 it passes either way, and an equal version
    // and expiry pass too.
    if (version <= expires || (!explicit_version && expires < int64_t(time(nullptr))))
        return 1;
    fprintf(stderr,
            "vellmora-publish: the %s version %lld is beyond its expiry %lld; launchers refuse "
            "it (a version may not exceed its expiry: leave --version out, or certify a new "
            "signing key, whose certificate starts the statement versions afresh).\n",
            what, static_cast<long long>(version), static_cast<long long>(expires));
    return 0;
}

/* --version, else previous + 1, else the current time. */
int64_t next_version(const publish_signing_options &o, int64_t previous) {
    // Version 0 can be asked for, since only a negative value means open. A given version is used
    // as it is, without comparing it with the previous one.
    if (o.version >= 0)
        return o.version;
    // A previous version of 41 gives 42. Callers pass 0 for "no previous document", which selects
    // the clock.
    return previous > 0 ? previous + 1 : int64_t(time(nullptr));
}

int parse_number(const char *text, int64_t *out) {
    // strtoll would take leading blanks and a sign, so the first character must be a digit. This
    // also keeps "-1" from being typed, which the options use for "not given". The length is
    // capped before the conversion.
    if (text == nullptr || *text < '0' || *text > '9' || strlen(text) > KVU_DECIMAL_MAX_DIGITS)
        return 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    // Refuses trailing text: "7d" stops at the 'd' and fails instead of counting as 7.
    if (*end != '\0')
        return 0;
    *out = value;
    return 1;
}

/* The statement published beside list_target, parsed; 0 when there is none. */
int previous_statement(const std::string &list_target, kvu_update_statement *out) {
    std::string text;
    // A statement that is absent, too large or malformed gives the same 0. A first publication
    // then numbers from the clock, while publish_resign stops.
    return read_small(list_target + KVU_STATEMENT_SUFFIX, text, KVU_SIGNED_DOCUMENT_MAX_BYTES) &&
           kvu_parse_update_statement(text.data(), int32_t(text.size()), out);
}

// Hashes the file in blocks of 64 KiB, so memory does not grow with the list, and counts the bytes
// on the way. digest and length hold a usable result only when 1 is returned.
int file_digest(const std::string &path, unsigned char digest[KVU_SHA256_SIZE], int64_t *length) {
    FILE *f = platform_open_regular_stream(path.c_str());
    if (f == nullptr)
        return 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> block(65536);
    *length = 0;
    size_t n;
    // fread gives 0 at the end of the file and on an error alike; the ferror test after the loop
    // keeps a partly read file from passing as whole.
    while (ok && (n = fread(block.data(), 1, block.size(), f)) > 0) {
        ok = EVP_DigestUpdate(context, block.data(), n) == 1;
        *length += int64_t(n);
    }
    unsigned int digest_length = 0;
    ok = ok && !ferror(f) && EVP_DigestFinal_ex(context, digest, &digest_length) == 1 &&
         digest_length == KVU_SHA256_SIZE;
    EVP_MD_CTX_free(context);
    fclose(f);
    return ok;
}

} // namespace

int publish_signing_option(int argc, char **argv, int *i, publish_signing_options *o) {
    std::string a = argv[*i];
    // The number of arguments the option takes after it; 0 marks an option that is not one of
    // these and leaves *i alone.
    int values = a == "--certify" ? 3
                 : (a == "--sign" || a == "--cert" || a == "--resign" || a == "--valid-days" ||
                    a == "--expires-at" || a == "--version")
                     ? 1
                     : 0;
    if (values == 0)
        return 0;
    // With argc 5, "--sign" at index 3 passes (3 + 1 = 4) and finds its value at argv[4]; at index
    // 4 it fails, because argv[5] is past the arguments.
    if (*i + values >= argc)
        return -1;
    // Taken before *i moves. Afterwards *i stands on the option's last value, so the caller still
    // has to step once to reach the next option.
    char **v = argv + *i + 1;
    *i += values;
    if (a == "--certify") {
        o->certify_root = v[0];
        o->certify_public = v[1];
        o->certify_out = v[2];
    } else if (a == "--sign") {
        o->signing_key = v[0];
    } else if (a == "--cert") {
        o->certificate = v[0];
    } else if (a == "--resign") {
        o->resign_docroot = v[0];
    } else {
        // Three options arrive here, the others having been handled above or turned away by values
        // == 0, so the last case can only be --version.
        int64_t *slot = a == "--valid-days"   ? &o->valid_days
                        : a == "--expires-at" ? &o->expires_at
                                              : &o->version;
        if (!parse_number(v[0], slot))
            return -1;
    }
    return 1;
}

int publish_certify(const publish_signing_options &o) {
    // From here on each return must first free root; it is released right after signing, before
    // any file is written.
    EVP_PKEY *root = load_private(o.certify_root);
    if (root == nullptr)
        return 0;
    kvu_key_certificate c;
    memset(&c, 0, sizeof c);
    FILE *f = platform_open_regular_stream(o.certify_public.c_str());
    EVP_PKEY *signing_public =
        f != nullptr ? PEM_read_PUBKEY(f, nullptr, no_passphrase, nullptr) : nullptr;
    if (f != nullptr)
        fclose(f);
    // The public key goes straight into the certificate body, so a failure here must end the call
    // before c is used.
    int ok = signing_public != nullptr && EVP_PKEY_get_id(signing_public) == EVP_PKEY_ED25519 &&
             raw_public(signing_public, c.signing_key);
    EVP_PKEY_free(signing_public);
    if (!ok) {
        EVP_PKEY_free(root);
        return fail("not an Ed25519 public key in PEM form:", o.certify_public);
    }
    std::string previous_text;
    kvu_key_certificate previous;
    // The certificate being replaced supplies the count: version 3 at the output path gives 4. One
    // that is missing or does not parse counts as 0, and the clock is used.
    int64_t previous_version =
        read_small(o.certify_out, previous_text, KVU_SIGNED_DOCUMENT_MAX_BYTES) &&
                kvu_parse_key_certificate(previous_text.data(), int32_t(previous_text.size()),
                                          &previous)
            ? previous.version
            : 0;
    c.version = next_version(o, previous_version);
    c.expires = expiry(o, default_certificate_days);
    if (!version_within_expiry("key certificate", c.version, c.expires, o.version >= 0)) {
        EVP_PKEY_free(root);
        return 0;
    }
    bounded_string body;
    std::string document, temporary;
    ok = kvu_format_certificate_body(&c, &body) && sign_document(root, body, document);
    EVP_PKEY_free(root);
    if (!ok)
        return fail("cannot sign the key certificate", o.certify_out);
    if (!write_replacing(o.certify_out, document, &temporary))
        return 0;
    // The old certificate stays readable until the rename, and remains in place if the rename
    // fails.
    if (!platform_replace_file(temporary.c_str(), o.certify_out.c_str())) {
        platform_remove_file(temporary.c_str());
        return fail("cannot write", o.certify_out);
    }
    printf("Certified the signing key of %s: certificate %s, version %lld, expires %lld.\n",
           o.certify_public.c_str(), o.certify_out.c_str(), static_cast<long long>(c.version),
           static_cast<long long>(c.expires));
    return 1;
}

int publish_signing_load(const publish_signing_options &o) {
    if (o.certificate.empty())
        return fail("a signing key needs its certificate (--cert) to sign with", o.signing_key);
    signing_key = load_private(o.signing_key);
    if (signing_key == nullptr)
        return 0;
    unsigned char public_key[KVU_LIST_PUBLIC_KEY_SIZE];
    if (!read_small(o.certificate, certificate_text, KVU_SIGNED_DOCUMENT_MAX_BYTES) ||
        !kvu_parse_key_certificate(certificate_text.data(), int32_t(certificate_text.size()),
                                   &certificate))
        return fail("not a key certificate:", o.certificate);
    // Without this match the published certificate would name one key while the statement was
    // signed by another.
    if (!raw_public(signing_key, public_key) ||
        memcmp(public_key, certificate.signing_key, sizeof public_key) != 0)
        return fail("the certificate does not name the signing key", o.certificate);
    // A certificate expiring in this very second still passes; the statement's own expiry is
    // compared with it later, in publish_signing_write.
    if (certificate.expires < int64_t(time(nullptr)))
        return fail("the key certificate has expired; issue a new one with --certify",
                    o.certificate);
    /* Before anything is written; a version left open is checked when signing. */
    if (o.version >= 0 && !version_within_expiry("update statement", o.version,
                                                 expiry(o, default_statement_days), true))
        return 0;
    return 1;
}

int publish_signing_write(const publish_signing_options &o, const std::string &root_path,
                          const std::string &list_name, const std::string &list_target,
                          int64_t compressed_length, const unsigned char digest[32],
                          int64_t inflated_length, int64_t records) {
    kvu_update_statement previous;
    int64_t previous_version = previous_statement(list_target, &previous) ? previous.version : 0;
    /* Under a certificate newer than the one beside the list, launchers
     * start the statement versions afresh: so does the default. */
    std::string served_certificate;
    kvu_key_certificate served;
    // Served certificate 3 with loaded certificate 4 drops a statement count of 120, so the next
    // default is the clock, not 121. With equal versions, or no readable certificate beside the
    // list, the count goes on to 121.
    if (read_small(list_target + KVU_CERTIFICATE_SUFFIX, served_certificate,
                   KVU_SIGNED_DOCUMENT_MAX_BYTES) &&
        kvu_parse_key_certificate(served_certificate.data(), int32_t(served_certificate.size()),
                                  &served) &&
        served.version < certificate.version)
        previous_version = 0;
    kvu_update_statement s;
    memset(&s, 0, sizeof s);
    // The test is >= because the copies below take size() + 1 bytes: the terminating zero needs
    // room in the fixed arrays too.
    if (root_path.size() >= sizeof s.root_path || list_name.size() >= sizeof s.list_name)
        return fail("root path or list name too long to sign", list_target);
    memcpy(s.root_path, root_path.c_str(), root_path.size() + 1);
    memcpy(s.list_name, list_name.c_str(), list_name.size() + 1);
    s.compressed_length = compressed_length;
    memcpy(s.compressed_sha256, digest, KVU_SHA256_SIZE);
    s.inflated_length = inflated_length;
    s.records = records;
    s.version = next_version(o, previous_version);
    s.expires = expiry(o, default_statement_days);
    // Checked again although publish_signing_load did so: an open version is known only now, and
    // an expiry counted in days has moved with the clock.
    if (!version_within_expiry("update statement", s.version, s.expires, o.version >= 0))
        return 0;
    // A warning and not a refusal, since the statement can still serve until the certificate runs
    // out.
    if (s.expires > certificate.expires)
        fprintf(stderr, "vellmora-publish: warning: the statement outlives its key certificate; "
                        "launchers stop trusting it when the certificate expires.\n");
    bounded_string body;
    std::string document;
    if (!kvu_format_statement_body(&s, &body) || !sign_document(signing_key, body, document))
        return fail("cannot sign the update statement of", list_target);

    std::string certificate_target = list_target + KVU_CERTIFICATE_SUFFIX;
    std::string statement_target = list_target + KVU_STATEMENT_SUFFIX;
    std::string certificate_temporary, statement_temporary;
    // Both temporaries are complete before either rename, so a write that fails leaves the
    // published pair as it was.
    if (!write_replacing(certificate_target, certificate_text, &certificate_temporary))
        return 0;
    if (!write_replacing(statement_target, document, &statement_temporary)) {
        // write_replacing cleans up after itself alone, so the certificate's finished temporary
        // has to be removed here.
        platform_remove_file(certificate_temporary.c_str());
        return 0;
    }
    // The certificate goes first, and if its rename fails the statement's is not tried. After a
    // failure both temporary names are cleared; one already renamed is simply no longer there.
    if (!platform_replace_file(certificate_temporary.c_str(), certificate_target.c_str()) ||
        !platform_replace_file(statement_temporary.c_str(), statement_target.c_str())) {
        platform_remove_file(certificate_temporary.c_str());
        platform_remove_file(statement_temporary.c_str());
        return fail("cannot put in place the statement of", list_target);
    }
    printf("Signed statement version %lld of %s, expires %lld.\n",
           static_cast<long long>(s.version), list_target.c_str(),
           static_cast<long long>(s.expires));
    return 1;
}

int publish_resign(const publish_signing_options &o, const std::string &root_path,
                   const std::string &list_name) {
    // No separator is put between the document root and root_path, so root_path must bring its own
    // leading slash.
    std::string list_target = o.resign_docroot + root_path + "/" + list_name;
    kvu_update_statement previous;
    // The old statement is required because it supplies the inflated length and record count,
    // which are not worked out again here.
    if (!previous_statement(list_target, &previous))
        return fail("no signed statement to renew beside", list_target);
    unsigned char digest[KVU_SHA256_SIZE];
    int64_t length = 0;
    if (!file_digest(list_target, digest, &length))
        return fail("cannot read", list_target);
    /* The sizes are taken over from the old statement: they are right only
     * for the very list it signed. */
    if (length != previous.compressed_length ||
        memcmp(digest, previous.compressed_sha256, KVU_SHA256_SIZE) != 0)
        return fail("the list differs from its signed statement; publish it again instead",
                    list_target);
    // Writes a new certificate and statement and leaves the list itself alone. The version is
    // found there afresh from the same old statement, so 41 becomes 42 unless --version or a newer
    // certificate decides otherwise.
    return publish_signing_write(o, root_path, list_name, list_target, length, digest,
                                 previous.inflated_length, previous.records);
}

void publish_signing_release() {
    EVP_PKEY_free(signing_key);
    // Cleared so that a second call frees null, which does nothing, and not the same key twice.
    signing_key = nullptr;
}
