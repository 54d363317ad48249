/*
 * The two small signed documents served beside an update list, and the trust
 * decision built on them.
 *
 * Keys: the launcher embeds the publisher's ROOT key (Ed25519). The root key
 * signs only key certificates; it can stay offline. A certificate names the
 * online SIGNING key, which signs update statements. Retiring a leaked
 * signing key means certifying a new one with a higher certificate version.
 *
 * <list>.cert, signed by the root key:
 *     vellmora-key-certificate-v1\n
 *     signing-key: <64 lowercase hex: raw Ed25519 public key>\n
 *     version: <decimal>\n
 *     expires: <decimal, seconds since 1970 UTC>\n
 *     signature: <128 lowercase hex: Ed25519 over every byte above>\n
 *
 * <list>.statement, signed by the certified signing key:
 *     vellmora-update-statement-v1\n
 *     root-path: <root path>\n
 *     list-name: <list file name>\n
 *     compressed-length: <decimal bytes of the list as served>\n
 *     compressed-sha256: <64 lowercase hex of those bytes>\n
 *     inflated-length: <decimal bytes of the list's text>\n
 *     records: <decimal number of record lines>\n
 *     version: <decimal, grows with every publication>\n
 *     expires: <decimal, seconds since 1970 UTC>\n
 *     signature: <128 lowercase hex: Ed25519 over every byte above>\n
 *
 * The parsers accept exactly this form: the fields in this order, each once,
 * no blanks beyond the one after the colon, decimals of 1 to 18 digits
 * without a leading zero (so they fit int64_t without overflow checks),
 * nothing after the signature line, at most KVU_SIGNED_DOCUMENT_MAX_BYTES in
 * all. One accepted form means
 * a signature can never be read as covering something else.
 *
 * Trust decision (kvu_check_update_trust), in order: the certificate parses
 * and verifies under the root key, its version is not below the highest
 * certificate version accepted before, it has not expired, its version is
 * not above its own expiry; the statement parses and verifies under the
 * certified key, names this launcher's root path and list name, its version
 * is not below the statement floor, it has not expired, its version is not
 * above its own expiry. Expiry, and a version's bound by it, allow
 * KVU_CLOCK_SKEW_SECONDS of clock error. Equal versions pass: the same
 * publication fetched again.
 *
 * Versions are bounded: a version grows by one per publication from the
 * time of the first (seconds since 1970), so it stays below the document's
 * expiry, and a typo or a leaked key cannot push the floor out of reach.
 * The statement floor belongs to one certificate version: a certificate of
 * a higher version (the root certifying a new signing key after a leak)
 * starts it afresh, so whatever statement version a leaked key signed stops
 * mattering once the launcher has accepted the new certificate.
 */
#ifndef VELLMORA_TRUST_UPDATE_STATEMENT_H
#define VELLMORA_TRUST_UPDATE_STATEMENT_H

#include <cstdint>

#include "support/bounded_string.h"
#include "manifest/sha256_text.h"

enum {
    KVU_SIGNED_DOCUMENT_MAX_BYTES = 4096, /* a certificate or statement, whole */
    KVU_CLOCK_SKEW_SECONDS = 300,         /* tolerated error of either clock */
    KVU_STATEMENT_TEXT_CAPACITY = 1024,   /* root path or list name, terminator included */
    KVU_DECIMAL_MAX_DIGITS = 18,
};

#define KVU_CERTIFICATE_SUFFIX ".cert"
#define KVU_STATEMENT_SUFFIX ".statement"
/* Shown to the player when an expired certificate or statement is refused. */
#define KVU_OUT_OF_DATE_MESSAGE                                                                    \
    "The update server's data is out of date, so no update can be trusted now."

struct kvu_key_certificate {
    unsigned char signing_key[KVU_LIST_PUBLIC_KEY_SIZE];
    int64_t version;
    int64_t expires; /* seconds since 1970 UTC */
    unsigned char signature[KVU_LIST_SIGNATURE_SIZE];
    int32_t signed_length; /* bytes of the text the signature covers */
};

struct kvu_update_statement {
    char root_path[KVU_STATEMENT_TEXT_CAPACITY];
    char list_name[KVU_STATEMENT_TEXT_CAPACITY];
    int64_t compressed_length; /* bytes */
    unsigned char compressed_sha256[KVU_SHA256_SIZE];
    int64_t inflated_length; /* bytes */
    int64_t records;
    int64_t version;
    int64_t expires; /* seconds since 1970 UTC */
    unsigned char signature[KVU_LIST_SIGNATURE_SIZE];
    int32_t signed_length;
};

/* Parse text[0..length) (no terminator needed); 1 when it has exactly the
 * form above, 0 otherwise (*out then undefined). No signature is checked. */
int32_t kvu_parse_key_certificate(const char *text, int32_t length, kvu_key_certificate *out);
int32_t kvu_parse_update_statement(const char *text, int32_t length, kvu_update_statement *out);

/* The signed part (every line before "signature:") of a document, cleared
 * first; 0 when a text field holds a control character or is too long, or a
 * number is negative or has more than 18 digits. */
int32_t kvu_format_certificate_body(const kvu_key_certificate *c, bounded_string *out);
int32_t kvu_format_statement_body(const kvu_update_statement *s, bounded_string *out);
/* Appends the closing "signature: <hex>\n" line. */
void kvu_append_signature_line(bounded_string *out,
                               const unsigned char signature[KVU_LIST_SIGNATURE_SIZE]);

/* 1 when signature is a valid Ed25519 signature of bytes[0..length) under key. */
int32_t kvu_verify_ed25519(const unsigned char key[KVU_LIST_PUBLIC_KEY_SIZE], const char *bytes,
                           int32_t length, const unsigned char signature[KVU_LIST_SIGNATURE_SIZE]);

enum kvu_trust_result {
    trust_ok = 0,
    trust_bad_certificate,      /* does not parse or verify under the root key */
    trust_certificate_rollback, /* version below the accepted one */
    trust_certificate_expired,
    trust_bad_statement,        /* does not parse or verify under the signing key */
    trust_statement_other_list, /* another root path or list name */
    trust_statement_rollback,
    trust_statement_expired,
    trust_certificate_version_beyond_expiry, /* version above its own expiry */
    trust_statement_version_beyond_expiry,
};

/* What the launcher remembers between runs; 0 means nothing accepted yet.
 * statement is the floor for statements under a certificate of version
 * certificate only (the manifest's two header lines keep their form: an
 * older launcher reads them as two floors, which they still are for it). */
struct kvu_accepted_versions {
    int64_t certificate;
    int64_t statement;
};

/* The lowest statement version acceptable under certificate: the remembered
 * one for the remembered certificate version, 0 under a higher one. */
int64_t kvu_statement_floor(const kvu_accepted_versions *accepted,
                            const kvu_key_certificate *certificate);

/* Records an accepted pair in *accepted: a higher certificate version
 * replaces both versions (the statement version may then go down), else a
 * higher statement version is kept. 1 when *accepted changed. */
int32_t kvu_remember_accepted(kvu_accepted_versions *accepted,
                              const kvu_key_certificate *certificate,
                              const kvu_update_statement *statement);

/*
 * The trust decision above. On trust_ok, *certificate and *statement hold
 * the parsed documents. On any result, reason holds a one-line diagnostic
 * (cleared first) naming both versions for a rollback.
 */
int32_t kvu_check_update_trust(const unsigned char root_key[KVU_LIST_PUBLIC_KEY_SIZE],
                               const char *certificate_text, int32_t certificate_length,
                               const char *statement_text, int32_t statement_length,
                               const char *root_path, const char *list_name, int64_t now,
                               const kvu_accepted_versions *accepted,
                               kvu_key_certificate *certificate, kvu_update_statement *statement,
                               bounded_string *reason);

#endif
