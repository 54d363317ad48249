/*
 * Key certificate and update statement: strict parsers, the publisher's
 * formatters and the trust decision (see the header).
 *
 * Parsing walks the text with a cursor that only moves forward and never
 * past text + length; each expected line is matched as "<name>: <value>\n"
 * and its value checked for its kind. The signed length is the offset of the
 * "signature: " line, so what is verified is exactly what was parsed, and
 * every value has one spelling: formatting a parsed document gives back its
 * signed bytes.
 */
#include "trust/update_statement.h"

#include <cstring>
#include <openssl/evp.h>

// Each head includes its line feed, so a longer version number does not match. The two differ, so
// neither kind of document parses as the other.
static const char certificate_head[] = "vellmora-key-certificate-v1\n";
static const char statement_head[] = "vellmora-update-statement-v1\n";

namespace {

/* Read position in a document: [at, end). */
struct cursor {
    // at never passes end, which keeps end - at from going negative before it is cast to size_t.
    const char *at;
    const char *end;
};

/* Matches the literal line head (with its line feed) at the cursor. */
int32_t take_literal(cursor *c, const char *literal) {
    size_t n = strlen(literal);
    // The remaining length is checked before memcmp reads, and the cursor stays put on a mismatch.
    if (size_t(c->end - c->at) < n || memcmp(c->at, literal, n) != 0)
        return 0;
    c->at += n;
    return 1;
}

/* Matches "<name>: " and returns the value's bounds up to (not including)
 * the line feed, which is consumed. */
int32_t take_field(cursor *c, const char *name, const char **value, int32_t *value_length) {
    size_t n = strlen(name);
    // The n + 2 test covers the name, the colon and the space before any of them is read. For
    // "version: 7\n" n is 7, the value starts at offset 9 and its length is 1.
    if (size_t(c->end - c->at) < n + 2 || memcmp(c->at, name, n) != 0 || c->at[n] != ':' ||
        c->at[n + 1] != ' ')
        return 0;
    const char *v = c->at + n + 2;
    // The search is bounded by end because the document is not terminated. A last line without a
    // line feed is therefore refused.
    const char *lf = static_cast<const char *>(memchr(v, '\n', size_t(c->end - v)));
    if (lf == nullptr)
        return 0;
    *value = v;
    *value_length = int32_t(lf - v);
    // The value still points into the document and is not terminated; callers work with its
    // length.
    c->at = lf + 1;
    return 1;
}

// Accepts digits only, with no sign or spaces, so results are never negative. "0" and "120" pass;
// "", "07" and "+7" do not.
int32_t take_decimal(cursor *c, const char *name, int64_t *out) {
    const char *v;
    int32_t n;
    /* A leading zero would give one value two signed spellings. */
    if (!take_field(c, name, &v, &n) || n < 1 || n > KVU_DECIMAL_MAX_DIGITS ||
        (n > 1 && v[0] == '0'))
        return 0;
    int64_t value = 0;
    for (int32_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            return 0;
        value = value * 10 + (v[i] - '0'); /* 18 digits cannot overflow */
    }
    *out = value;
    return 1;
}

// Upper-case digits are refused, since append_hex writes lower case and a second spelling would
// break the round trip.
int32_t hex_value(char h) {
    if (h >= '0' && h <= '9')
        return h - '0';
    if (h >= 'a' && h <= 'f')
        return h - 'a' + 10;
    return -1;
}

int32_t take_hex(cursor *c, const char *name, unsigned char *out, int32_t size) {
    const char *v;
    int32_t n;
    // The length must match exactly, so neither a short nor an overlong key, hash or signature
    // gets through. This also bounds the reads and writes of the loop.
    if (!take_field(c, name, &v, &n) || n != 2 * size)
        return 0;
    for (int32_t i = 0; i < size; i++) {
        int32_t high = hex_value(v[2 * i]), low = hex_value(v[2 * i + 1]);
        if (high < 0 || low < 0)
            return 0;
        // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163. A bad digit later in the
        // value leaves the earlier bytes written in out.
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return 1;
}

/* A text value: printable, no control characters, fits out with its terminator. */
int32_t take_text(cursor *c, const char *name, char *out, int32_t capacity) {
    const char *v;
    int32_t n;
    // Equality is refused too, as the terminator needs the last byte. An empty value is accepted.
    if (!take_field(c, name, &v, &n) || n >= capacity)
        return 0;
    for (int32_t i = 0; i < n; i++) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from looking negative and being
        // refused where char is signed. A zero byte is refused here as well, so later strcmp calls
        // see the whole value.
        if (static_cast<unsigned char>(v[i]) < 0x20 || v[i] == 0x7f)
            return 0;
    }
    memcpy(out, v, size_t(n));
    out[n] = '\0';
    return 1;
}

/* The closing signature line, which must end the document. */
int32_t take_signature(cursor *c, const char *start, unsigned char *signature,
                       int32_t *signed_length) {
    *signed_length = int32_t(c->at - start);
    // Anything after the signature line would lie outside the signed bytes, so the cursor has to
    // stand exactly at the end.
    return take_hex(c, "signature", signature, KVU_LIST_SIGNATURE_SIZE) && c->at == c->end;
}

// Checked before a cursor is built, so the offsets and lengths computed while parsing stay small
// enough for int32_t.
int32_t document_fits(const char *text, int32_t length) {
    return text != nullptr && length > 0 && length <= KVU_SIGNED_DOCUMENT_MAX_BYTES;
}

void append_hex(bounded_string *out, const unsigned char *bytes, int32_t size) {
    static const char hex[] = "0123456789abcdef";
    for (int32_t i = 0; i < size; i++) {
        // High half first, matching take_hex: 163 becomes "a3".
        char pair[3] = {hex[bytes[i] >> 4], hex[bytes[i] & 15], '\0'};
        out->append(pair);
    }
}

int32_t decimal_fits(int64_t value) {
    // The limit is eighteen nines, the largest value take_decimal reads back. Negative values are
    // refused because the parser knows no sign.
    return value >= 0 && value <= INT64_C(999999999999999999);
}

// Applies the rules of take_text to outgoing text. A line feed inside a path would otherwise end
// its line early and let the rest be read as another field.
int32_t text_fits(const char *text) {
    if (text == nullptr || strlen(text) >= KVU_STATEMENT_TEXT_CAPACITY)
        return 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return 0;
    }
    return 1;
}

void append_decimal(bounded_string *out, const char *name, int64_t value) {
    out->append(name).append_format(": %lld\n", static_cast<long long>(value));
}

/* Formatting never cuts: the largest body is far below the buffer. */
int32_t body_complete(const bounded_string *out) {
    // The 140 bytes are room for the signature line: 11 for "signature: ", 128 hex digits for the
    // 64 bytes of an Ed25519 signature, and a line feed. A string that has reached its maximum is
    // refused, as it may have been cut.
    return out->length < BOUNDED_STRING_MAX && out->length <= KVU_SIGNED_DOCUMENT_MAX_BYTES - 140;
}

} // namespace

// The && chain fixes the order of the lines and stops at the first mismatch, leaving out partly
// filled. Success says only that the form is right; kvu_check_update_trust verifies the signature
// separately.
int32_t kvu_parse_key_certificate(const char *text, int32_t length, kvu_key_certificate *out) {
    if (!document_fits(text, length))
        return 0;
    cursor c = {text, text + length};
    return take_literal(&c, certificate_head) &&
           take_hex(&c, "signing-key", out->signing_key, KVU_LIST_PUBLIC_KEY_SIZE) &&
           take_decimal(&c, "version", &out->version) &&
           take_decimal(&c, "expires", &out->expires) &&
           take_signature(&c, text, out->signature, &out->signed_length);
}

// Works like the certificate parser. A field added, dropped or moved here needs the same change in
// kvu_format_statement_body, or formatted statements will no longer parse.
int32_t kvu_parse_update_statement(const char *text, int32_t length, kvu_update_statement *out) {
    if (!document_fits(text, length))
        return 0;
    cursor c = {text, text + length};
    return take_literal(&c, statement_head) &&
           take_text(&c, "root-path", out->root_path, KVU_STATEMENT_TEXT_CAPACITY) &&
           take_text(&c, "list-name", out->list_name, KVU_STATEMENT_TEXT_CAPACITY) &&
           take_decimal(&c, "compressed-length", &out->compressed_length) &&
           take_hex(&c, "compressed-sha256", out->compressed_sha256, KVU_SHA256_SIZE) &&
           take_decimal(&c, "inflated-length", &out->inflated_length) &&
           take_decimal(&c, "records", &out->records) &&
           take_decimal(&c, "version", &out->version) &&
           take_decimal(&c, "expires", &out->expires) &&
           take_signature(&c, text, out->signature, &out->signed_length);
}

// Produces just the bytes to be signed. The publisher signs exactly these and then adds the
// signature line; any change between the two steps makes verification fail.
int32_t kvu_format_certificate_body(const kvu_key_certificate *c, bounded_string *out) {
    out->clear();
    if (!decimal_fits(c->version) || !decimal_fits(c->expires))
        return 0;
    out->append(certificate_head).append("signing-key: ");
    append_hex(out, c->signing_key, KVU_LIST_PUBLIC_KEY_SIZE);
    out->append("\n");
    append_decimal(out, "version", c->version);
    append_decimal(out, "expires", c->expires);
    return body_complete(out);
}

// All values are checked before the first append, so a refused value leaves out empty. The order
// of the lines has to be the one kvu_parse_update_statement expects.
int32_t kvu_format_statement_body(const kvu_update_statement *s, bounded_string *out) {
    out->clear();
    if (!text_fits(s->root_path) || !text_fits(s->list_name) ||
        !decimal_fits(s->compressed_length) || !decimal_fits(s->inflated_length) ||
        !decimal_fits(s->records) || !decimal_fits(s->version) || !decimal_fits(s->expires))
        return 0;
    out->append(statement_head);
    out->append("root-path: ").append(s->root_path).append("\n");
    out->append("list-name: ").append(s->list_name).append("\n");
    append_decimal(out, "compressed-length", s->compressed_length);
    out->append("compressed-sha256: ");
    append_hex(out, s->compressed_sha256, KVU_SHA256_SIZE);
    out->append("\n");
    append_decimal(out, "inflated-length", s->inflated_length);
    append_decimal(out, "records", s->records);
    append_decimal(out, "version", s->version);
    append_decimal(out, "expires", s->expires);
    return body_complete(out);
}

// Must follow a complete body directly, because the parser takes everything before this line as
// the signed part. The body check has already reserved its length.
void kvu_append_signature_line(bounded_string *out,
                               const unsigned char signature[KVU_LIST_SIGNATURE_SIZE]) {
    out->append("signature: ");
    append_hex(out, signature, KVU_LIST_SIGNATURE_SIZE);
    out->append("\n");
}

int32_t kvu_verify_ed25519(const unsigned char key[KVU_LIST_PUBLIC_KEY_SIZE], const char *bytes,
                           int32_t length, const unsigned char signature[KVU_LIST_SIGNATURE_SIZE]) {
    EVP_PKEY *pkey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, KVU_LIST_PUBLIC_KEY_SIZE);
    if (pkey == nullptr || length < 0)
        return 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    // Results are compared with 1 since OpenSSL can report errors as negative numbers, which would
    // otherwise count as true.
    int32_t ok =
        context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(context, signature, KVU_LIST_SIGNATURE_SIZE,
                         reinterpret_cast<const unsigned char *>(bytes), size_t(length)) == 1;
    // Runs on failure too; OpenSSL accepts a null context here, so a failed allocation needs no
    // branch of its own.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return ok;
}

// Lets a check set the diagnostic text and return its verdict in one statement. The text is
// appended, so reason has to be cleared beforehand, as kvu_check_update_trust does.
static int32_t refuse(bounded_string *reason, int32_t result, const char *text) {
    reason->append(text);
    return result;
}

static int32_t refuse_rollback(bounded_string *reason, int32_t result, const char *what,
                               int64_t offered, int64_t accepted) {
    // Both numbers go into the message, so a reader can see how far the offered version lies
    // behind the remembered one.
    reason->append(what).append_format(" version %lld is older than version %lld accepted before",
                                       static_cast<long long>(offered),
                                       static_cast<long long>(accepted));
    return result;
}

static int32_t refuse_beyond_expiry(bounded_string *reason, int32_t result, const char *what,
                                    int64_t version, int64_t expires) {
    reason->append(what).append_format(" version %lld is beyond its expiry %lld",
                                       static_cast<long long>(version),
                                       static_cast<long long>(expires));
    return result;
}

/* A version is seconds-like and may pass its document's expiry by no more
 * than the clock skew the expiry itself allows. */
static int32_t beyond_expiry(int64_t version, int64_t expires) {
    // The skew is taken from version instead of added to expires; parsed values run from 0 to
    // eighteen digits, so this cannot overflow. If the skew were 100, an expiry of 1000 would
    // allow versions up to 1100.
    return version - KVU_CLOCK_SKEW_SECONDS > expires;
}

int64_t kvu_statement_floor(const kvu_accepted_versions *accepted,
                            const kvu_key_certificate *certificate) {
    // Statement versions count per certificate. With certificate 5 and statement 900 accepted,
    // certificate 5 still demands at least 900, while certificate 6 starts again from 0.
    return certificate->version > accepted->certificate ? 0 : accepted->statement;
}

// Meant for documents that got trust_ok, since nothing is checked here. The result is 1 when
// accepted changed and so needs saving.
int32_t kvu_remember_accepted(kvu_accepted_versions *accepted,
                              const kvu_key_certificate *certificate,
                              const kvu_update_statement *statement) {
    if (certificate->version > accepted->certificate) {
        accepted->certificate = certificate->version;
        // A newer certificate replaces the statement version even with a lower one, such as 900 by
        // 10. Keeping 900 would make later statements under the new certificate look like
        // rollbacks.
        accepted->statement = statement->version;
        return 1;
    }
    // Under the same certificate the version only rises; an equal one changes nothing and returns
    // 0.
    if (statement->version > accepted->statement) {
        accepted->statement = statement->version;
        return 1;
    }
    return 0;
}

/* now is past expires by more than the tolerated skew. */
static int32_t expired(int64_t expires, int64_t now) {
    // The last accepted moment is expires plus the skew itself; one second later the document has
    // expired.
    return now - KVU_CLOCK_SKEW_SECONDS > expires;
}

// Judges the certificate completely before looking at the statement, because the key that verifies
// the statement comes from the certificate. Within each document the signature is verified before
// any field is judged. The first failing check decides the verdict and the reason, so reordering
// the checks changes what is reported.
int32_t kvu_check_update_trust(const unsigned char root_key[KVU_LIST_PUBLIC_KEY_SIZE],
                               const char *certificate_text, int32_t certificate_length,
                               const char *statement_text, int32_t statement_length,
                               const char *root_path, const char *list_name, int64_t now,
                               const kvu_accepted_versions *accepted,
                               kvu_key_certificate *certificate, kvu_update_statement *statement,
                               bounded_string *reason) {
    reason->clear();
    // Parsing has to come first, as it finds the signature and the length of the signed part.
    // Until the verification succeeds, the parsed fields are only claims.
    if (!kvu_parse_key_certificate(certificate_text, certificate_length, certificate) ||
        !kvu_verify_ed25519(root_key, certificate_text, certificate->signed_length,
                            certificate->signature))
        return refuse(reason, trust_bad_certificate,
                      "key certificate is malformed or not signed by the root key");
    // An equal version passes, so an unchanged certificate can be used on every run.
    if (certificate->version < accepted->certificate)
        return refuse_rollback(reason, trust_certificate_rollback, "key certificate",
                               certificate->version, accepted->certificate);
    if (expired(certificate->expires, now))
        return refuse(reason, trust_certificate_expired, "key certificate has expired");
    // An accepted version becomes the floor for later ones. Without this bound, a single version
    // set far too high would, once remembered, turn every ordinary successor into a rollback.
    if (beyond_expiry(certificate->version, certificate->expires))
        return refuse_beyond_expiry(reason, trust_certificate_version_beyond_expiry,
                                    "key certificate", certificate->version, certificate->expires);
    if (!kvu_parse_update_statement(statement_text, statement_length, statement) ||
        !kvu_verify_ed25519(certificate->signing_key, statement_text, statement->signed_length,
                            statement->signature))
        return refuse(reason, trust_bad_statement,
                      "update statement is malformed or not signed by the certified key");
    // A correctly signed statement for another list would pass every other check, so the names it
    // signs are compared with the ones asked for, byte by byte.
    if (strcmp(statement->root_path, root_path) != 0 ||
        strcmp(statement->list_name, list_name) != 0)
        return refuse(reason, trust_statement_other_list,
                      "update statement is for another root path or list name");
    // The certificate has passed by now, so a newer one may lower the floor to 0. With an
    // unverified certificate, a made-up version could switch the rollback check off.
    int64_t floor = kvu_statement_floor(accepted, certificate);
    if (statement->version < floor)
        return refuse_rollback(reason, trust_statement_rollback, "update statement",
                               statement->version, floor);
    if (expired(statement->expires, now))
        return refuse(reason, trust_statement_expired, "update statement has expired");
    if (beyond_expiry(statement->version, statement->expires))
        return refuse_beyond_expiry(reason, trust_statement_version_beyond_expiry,
                                    "update statement", statement->version, statement->expires);
    // accepted has only been read; recording the new versions is a separate step through
    // kvu_remember_accepted.
    return trust_ok;
}
