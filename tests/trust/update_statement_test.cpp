/*
 * Key certificate and update statement: the strict parsers against every
 * kind of malformed text, the round trip of the publisher's formatter, and
 * the trust decision (root key, certified key, rollback of either version,
 * expiry with clock skew, another list) with keys made here by OpenSSL.
 */
#include "trust/update_statement.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

/* An Ed25519 key pair made for the test; signs like the publisher does. */
struct test_key {
    // Initialised before the constructor body runs, which reads the public half out of it.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char public_key[KVU_LIST_PUBLIC_KEY_SIZE];
    test_key() {
        // On input the length is the room in the buffer, and OpenSSL overwrites it with the bytes
        // written. The same holds for the signature length in sign().
        size_t length = sizeof public_key;
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, public_key, &length), 1);
    }
    ~test_key() { EVP_PKEY_free(key); }
    // The destructor frees the key, so a copy would free it twice.
    test_key(const test_key &) = delete;
    test_key &operator=(const test_key &) = delete;

    /* body + its signature line. */
    std::string sign(const bounded_string &body) const {
        unsigned char signature[KVU_LIST_SIGNATURE_SIZE];
        size_t length = sizeof signature;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest argument must be null, and the whole message
        // has to go through the single EVP_DigestSign() call below instead of being fed in pieces.
        EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key), 1);
        EXPECT_EQ(EVP_DigestSign(context, signature, &length,
                                 reinterpret_cast<const unsigned char *>(body.text),
                                 size_t(body.length)),
                  1);
        EVP_MD_CTX_free(context);
        // The signature covers the body alone. The signature line is added to a copy afterwards,
        // which matches the parsers reporting signed_length as the offset where that line starts.
        bounded_string whole;
        whole.append(body.text);
        kvu_append_signature_line(&whole, signature);
        return std::string(whole.text, size_t(whole.length));
    }
};

// A fixed moment that is passed to the trust check as the current time, so no result depends on
// the clock of the machine. The expiries of the trust tests are offsets from it.
const int64_t now = 1800000000;

// Fills only the fields that go into the signed body. The signature is made later from the
// formatted text, so the zeroed rest of the struct plays no part in it.
kvu_key_certificate certificate_for(const test_key &signing, int64_t version, int64_t expires) {
    kvu_key_certificate c;
    memset(&c, 0, sizeof c);
    memcpy(c.signing_key, signing.public_key, KVU_LIST_PUBLIC_KEY_SIZE);
    c.version = version;
    c.expires = expires;
    return c;
}

// The lengths, the hash bytes and the 42 records are fixed values that the round trip and trust
// tests expect back, so a change here must be made there too. Names must fit the struct's arrays,
// as strcpy does not check them.
kvu_update_statement statement_for(const char *root, const char *list, int64_t version,
                                   int64_t expires) {
    kvu_update_statement s;
    memset(&s, 0, sizeof s);
    strcpy(s.root_path, root);
    strcpy(s.list_name, list);
    s.compressed_length = 1234;
    memset(s.compressed_sha256, 0xab, KVU_SHA256_SIZE);
    s.inflated_length = 56789;
    s.records = 42;
    s.version = version;
    s.expires = expires;
    return s;
}

// The upper link of the chain: the root key signs the certificate, which names the signing key.
// Passing another key as root gives a well-formed certificate with a foreign signature.
std::string signed_certificate(const test_key &root, const kvu_key_certificate &c) {
    bounded_string body;
    EXPECT_TRUE(kvu_format_certificate_body(&c, &body));
    return root.sign(body);
}

// The lower link: the statement is signed by the key the certificate names, not by the root.
std::string signed_statement(const test_key &signing, const kvu_update_statement &s) {
    bounded_string body;
    EXPECT_TRUE(kvu_format_statement_body(&s, &body));
    return signing.sign(body);
}

// Two hex digits make a byte, so these decode to 32 bytes of 0xaa and 64 bytes of 0xbb. They must
// stay above good_statement, which is built from them during static initialisation in order of
// definition.
const std::string hex64(64, 'a'), hex128(128, 'b');
// Well formed but not truly signed: its signature is just a repeated digit. That is enough for the
// parser tests, since the parser checks the form and leaves the signature to the trust check.
const std::string good_statement = "vellmora-update-statement-v1\n"
                                   "root-path: /vellmora\n"
                                   "list-name: update_list.gz\n"
                                   "compressed-length: 10\n"
                                   "compressed-sha256: " +
                                   hex64 +
                                   "\n"
                                   "inflated-length: 20\n"
                                   "records: 3\n"
                                   "version: 7\n"
                                   "expires: 1800000000\n"
                                   "signature: " +
                                   hex128 + "\n";

// Changes only the first occurrence. A pattern that is not found fails the test, since otherwise a
// case would hand the parser the unchanged good text and its label would mislead.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(UpdateStatementParser, AcceptsExactlyTheDocumentedForm) {
    kvu_update_statement s;
    ASSERT_TRUE(
        kvu_parse_update_statement(good_statement.data(), int32_t(good_statement.size()), &s));
    EXPECT_STREQ(s.root_path, "/vellmora");
    EXPECT_STREQ(s.list_name, "update_list.gz");
    EXPECT_EQ(s.compressed_length, 10);
    EXPECT_EQ(s.compressed_sha256[0], 0xaa);
    EXPECT_EQ(s.inflated_length, 20);
    EXPECT_EQ(s.records, 3);
    EXPECT_EQ(s.version, 7);
    EXPECT_EQ(s.expires, 1800000000);
    // The last of the 64 signature bytes, so the whole hex string was decoded and not just its
    // start.
    EXPECT_EQ(s.signature[63], 0xbb);
    // Everything before the signature line is what gets signed, including the line feed that ends
    // the expires line.
    EXPECT_EQ(size_t(s.signed_length), good_statement.find("signature: "));

    struct bad_case {
        const char *what;
        std::string text;
    };
    // The 19-digit case is 10 to the 18th, which would still fit in an int64_t: the limit is on
    // the digits, not on overflow. The NUL case passes its length of 8 to std::string, because the
    // literal would otherwise end at the NUL. The out-of-order case takes the records line out and
    // puts it back after the version, so no field is missing.
    const bad_case cases[] = {
        {"other head", replaced(good_statement, "statement-v1", "statement-v2")},
        {"fields out of order", replaced(replaced(good_statement, "records: 3\n", ""),
                                         "version: 7\n", "version: 7\nrecords: 3\n")},
        {"a field missing", replaced(good_statement, "records: 3\n", "")},
        {"a field twice", replaced(good_statement, "records: 3\n", "records: 3\nrecords: 3\n")},
        {"blank before the value", replaced(good_statement, "version: 7", "version:  7")},
        {"sign on a number", replaced(good_statement, "version: 7", "version: +7")},
        {"negative number", replaced(good_statement, "records: 3", "records: -3")},
        {"empty number", replaced(good_statement, "records: 3", "records: ")},
        {"leading zero", replaced(good_statement, "version: 7", "version: 07")},
        {"19 digits", replaced(good_statement, "version: 7", "version: 1000000000000000000")},
        {"hex too short", replaced(good_statement, hex64 + "\n", hex64.substr(1) + "\n")},
        {"upper-case hex", replaced(good_statement, hex64, std::string(64, 'A'))},
        {"non-hex digit", replaced(good_statement, hex128, std::string(127, 'b') + "g")},
        {"control byte in a name", replaced(good_statement, "/vellmora", "/vell\rmora")},
        {"NUL in a name", replaced(good_statement, "/vellmora", std::string("/vell\0ra", 8))},
        {"trailing byte", good_statement + "\n"},
        {"last line feed missing", good_statement.substr(0, good_statement.size() - 1)},
        {"CR LF line ends", replaced(good_statement, "records: 3\n", "records: 3\r\n")},
        {"over 4096 bytes", replaced(good_statement, "/vellmora", "/" + std::string(4100, 'v'))},
        {"empty", ""},
    };
    // The struct still holds the good statement from above, so only the return value is judged
    // here, not the fields after a refusal.
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(kvu_parse_update_statement(c.text.data(), int32_t(c.text.size()), &s));
    }
    /* Cut anywhere, the document is refused, never read past its length. */
    for (size_t cut = 0; cut < good_statement.size(); cut++)
        EXPECT_FALSE(kvu_parse_update_statement(good_statement.data(), int32_t(cut), &s)) << cut;
}

TEST(KeyCertificateParser, AcceptsExactlyTheDocumentedForm) {
    // The same line form as the statement with fewer fields, again with a signature that is only
    // well formed.
    const std::string good = "vellmora-key-certificate-v1\nsigning-key: " + hex64 +
                             "\nversion: 3\nexpires: 1900000000\nsignature: " + hex128 + "\n";
    kvu_key_certificate c;
    ASSERT_TRUE(kvu_parse_key_certificate(good.data(), int32_t(good.size()), &c));
    EXPECT_EQ(c.signing_key[31], 0xaa);
    EXPECT_EQ(c.version, 3);
    EXPECT_EQ(c.expires, 1900000000);
    EXPECT_EQ(size_t(c.signed_length), good.find("signature: "));
    // In order: the head of another document type, a key of 33 bytes instead of 32, a missing
    // field, a number with a letter in it, and a byte after the end.
    const std::string bad[] = {
        replaced(good, "certificate-v1", "statement-v1"),
        replaced(good, "signing-key: " + hex64, "signing-key: " + hex64 + "aa"),
        replaced(good, "version: 3\n", ""),
        replaced(good, "expires: 1900000000", "expires: 19e8"),
        good + "x",
    };
    for (const std::string &text : bad)
        EXPECT_FALSE(kvu_parse_key_certificate(text.data(), int32_t(text.size()), &c)) << text;
}

TEST(UpdateStatementFormat, RoundTripsAndRefusesWhatCannotBeParsedBack) {
    // Each value below is compared after passing through the text, so a field the formatter wrote
    // in a form the parser reads differently would show up here.
    kvu_update_statement s = statement_for("/games/v", "list.gz", 99, now), back;
    bounded_string body;
    ASSERT_TRUE(kvu_format_statement_body(&s, &body));
    unsigned char signature[KVU_LIST_SIGNATURE_SIZE];
    // Any 64 bytes will do, since parsing does not verify the signature.
    memset(signature, 0x5a, sizeof signature);
    // Appending to the formatted body completes the document. Without this line the parser would
    // refuse it.
    kvu_append_signature_line(&body, signature);
    ASSERT_TRUE(kvu_parse_update_statement(body.text, body.length, &back));
    EXPECT_STREQ(back.root_path, "/games/v");
    EXPECT_STREQ(back.list_name, "list.gz");
    EXPECT_EQ(back.compressed_length, 1234);
    EXPECT_EQ(memcmp(back.compressed_sha256, s.compressed_sha256, KVU_SHA256_SIZE), 0);
    EXPECT_EQ(back.inflated_length, 56789);
    EXPECT_EQ(back.records, 42);
    EXPECT_EQ(back.version, 99);
    EXPECT_EQ(back.expires, now);
    EXPECT_EQ(memcmp(back.signature, signature, sizeof signature), 0);

    // Written out, the line feed would end the root-path line early and leave "/v" as a line of
    // its own. A minus sign is refused by the parser as well, so the formatter has to turn both
    // down before anything is signed.
    kvu_update_statement line_feed = statement_for("/games\n/v", "list.gz", 1, now);
    EXPECT_FALSE(kvu_format_statement_body(&line_feed, &body));
    kvu_update_statement negative = statement_for("/games/v", "list.gz", -1, now);
    EXPECT_FALSE(kvu_format_statement_body(&negative, &body));
}

// Root certifies signing, and other is a key outside that chain. The tests drive everything
// through check(), which reads accepted and fills certificate, statement and reason. It does not
// raise accepted itself: a test sets that by hand or calls kvu_remember_accepted() after a good
// check.
class UpdateTrust : public ::testing::Test {
  protected:
    test_key root, signing, other;
    kvu_accepted_versions accepted = {0, 0};
    kvu_key_certificate certificate;
    kvu_update_statement statement;
    bounded_string reason;

    // The path and list name are fixed to the ones stmt() writes, so a mismatch arises only when a
    // test builds its own statement.
    int32_t check(const std::string &certificate_text, const std::string &statement_text,
                  int64_t at = now) {
        return kvu_check_update_trust(root.public_key, certificate_text.data(),
                                      int32_t(certificate_text.size()), statement_text.data(),
                                      int32_t(statement_text.size()), "/vellmora", "update_list.gz",
                                      at, &accepted, &certificate, &statement, &reason);
    }
    // By default a document expires 1000 seconds after now, so tests about versions or keys are
    // not disturbed by expiry.
    std::string cert(int64_t version, int64_t expires = now + 1000) {
        return signed_certificate(root, certificate_for(signing, version, expires));
    }
    std::string stmt(int64_t version, int64_t expires = now + 1000) {
        return signed_statement(signing,
                                statement_for("/vellmora", "update_list.gz", version, expires));
    }
};

TEST_F(UpdateTrust, AcceptsAGoodPairAndTheSamePublicationAgain) {
    ASSERT_EQ(check(cert(2), stmt(10)), trust_ok) << reason.text;
    EXPECT_EQ(statement.version, 10);
    EXPECT_EQ(statement.records, 42);
    EXPECT_EQ(certificate.version, 2);
    // The versions just checked become the floor. The same pair must still pass, so the comparison
    // refuses lower versions only, and a client can meet one publication many times.
    accepted = {2, 10};
    EXPECT_EQ(check(cert(2), stmt(10)), trust_ok) << reason.text;
    EXPECT_EQ(check(cert(3), stmt(11)), trust_ok) << reason.text;
}

TEST_F(UpdateTrust, RefusesRollbackNamingBothVersions) {
    accepted = {2, 10};
    EXPECT_EQ(check(cert(2), stmt(9)), trust_statement_rollback);
    EXPECT_STREQ(reason.text,
                 "update statement version 9 is older than version 10 accepted before");
    // The statement version equals its floor here, which leaves the certificate as the one cause
    // of the refusal.
    EXPECT_EQ(check(cert(1), stmt(10)), trust_certificate_rollback);
    EXPECT_STREQ(reason.text, "key certificate version 1 is older than version 2 accepted before");
}

// A version may be at most the expiry plus the skew, which also limits how far one accepted
// document can raise the floor. The expired case breaks both rules, as version now lies above now
// - 1000 plus five minutes, and it shows that the expiry is checked before the version.
TEST_F(UpdateTrust, AVersionMayNotExceedItsOwnExpiry) {
    /* With the expiry's own five minutes of clock skew. */
    const int64_t expires = now + 1000, last = expires + KVU_CLOCK_SKEW_SECONDS;
    EXPECT_EQ(check(cert(last, expires), stmt(last, expires)), trust_ok) << reason.text;
    // One above the limit, with an ordinary statement beside it so that only the certificate can
    // be at fault. The statement's turn comes below, with a certificate of version 1.
    EXPECT_EQ(check(cert(last + 1, expires), stmt(1)), trust_certificate_version_beyond_expiry);
    EXPECT_STREQ(reason.text, ("key certificate version " + std::to_string(last + 1) +
                               " is beyond its expiry " + std::to_string(expires))
                                  .c_str());
    EXPECT_EQ(check(cert(1), stmt(last + 1, expires)), trust_statement_version_beyond_expiry);
    /* An expired document is out of date first: the player's message says so. */
    EXPECT_EQ(check(cert(1), stmt(now, now - 1000)), trust_statement_expired);
    // Eighteen digits is the longest number the parser takes, so this text parses and is refused
    // by the expiry bound, not as malformed.
    EXPECT_EQ(check(cert(1), stmt(999999999999999999, expires)),
              trust_statement_version_beyond_expiry);
    EXPECT_STREQ(reason.text, ("update statement version 999999999999999999 is beyond its "
                               "expiry " +
                               std::to_string(expires))
                                  .c_str());
}

/*
 * A leaked signing key signed a version far ahead: under its certificate
 * version nothing lower passes, but a certificate of a higher version
 * starts the statement floor afresh, and once that pair is remembered the
 * leaked pair is a certificate rollback.
 */
TEST_F(UpdateTrust, AHigherCertificateStartsAFreshStatementFloor) {
    // Below the default expiry of now + 1000, so a statement of this version passes the bound on
    // versions and is refused further down for its certificate alone.
    const int64_t far = now + 900;
    accepted = {2, far};
    EXPECT_EQ(check(cert(2), stmt(11)), trust_statement_rollback);
    ASSERT_EQ(check(cert(3), stmt(11)), trust_ok) << reason.text;
    // The floor is 0 because the checked certificate, version 3, is newer than the accepted
    // version 2. This has to be asked before kvu_remember_accepted(), which raises the accepted
    // certificate to 3.
    EXPECT_EQ(kvu_statement_floor(&accepted, &certificate), 0);
    // Returns 1 when the accepted pair changed and 0 when it stayed the same, as for the repeated
    // 3 and 11 below.
    EXPECT_EQ(kvu_remember_accepted(&accepted, &certificate, &statement), 1);
    EXPECT_EQ(accepted.certificate, 3);
    EXPECT_EQ(accepted.statement, 11); /* down from far */

    // With 3 and 11 remembered, the floor counts again under certificate 3, and 10 is below it.
    EXPECT_EQ(check(cert(3), stmt(10)), trust_statement_rollback);
    EXPECT_EQ(check(cert(2), stmt(far)), trust_certificate_rollback);
    /* Under the same certificate only a higher statement moves the floor. */
    ASSERT_EQ(check(cert(3), stmt(11)), trust_ok);
    EXPECT_EQ(kvu_remember_accepted(&accepted, &certificate, &statement), 0);
    // The check comes first because kvu_remember_accepted() takes the pair from the structs
    // check() filled. The assertion stops the test rather than remember a refused pair.
    ASSERT_EQ(check(cert(3), stmt(12)), trust_ok);
    EXPECT_EQ(kvu_remember_accepted(&accepted, &certificate, &statement), 1);
    EXPECT_EQ(accepted.certificate, 3);
    EXPECT_EQ(accepted.statement, 12);
}

TEST_F(UpdateTrust, ExpiryAllowsFiveMinutesOfSkewAndNoMore) {
    struct expiry_case {
        int64_t certificate_expires, statement_expires;
        int32_t result;
    };
    // The last second allowed is inclusive: at an expiry of now minus the skew the document still
    // passes, one second earlier it does not. Each row moves one expiry and leaves the other far
    // ahead, so the result names the right document.
    const expiry_case cases[] = {
        {now + 1000, now - KVU_CLOCK_SKEW_SECONDS, trust_ok},
        {now + 1000, now - KVU_CLOCK_SKEW_SECONDS - 1, trust_statement_expired},
        {now - KVU_CLOCK_SKEW_SECONDS, now + 1000, trust_ok},
        {now - KVU_CLOCK_SKEW_SECONDS - 1, now + 1000, trust_certificate_expired},
    };
    for (const expiry_case &c : cases) {
        // Adds both offsets from now to a failure message, as the rows have no names.
        SCOPED_TRACE(c.statement_expires - now);
        SCOPED_TRACE(c.certificate_expires - now);
        EXPECT_EQ(check(cert(1, c.certificate_expires), stmt(1, c.statement_expires)), c.result)
            << reason.text;
    }
}

TEST_F(UpdateTrust, RefusesForeignKeysAndOtherLists) {
    /* A certificate the root did not sign, though it names the real key. */
    std::string foreign_certificate =
        signed_certificate(other, certificate_for(signing, 1, now + 1000));
    EXPECT_EQ(check(foreign_certificate, stmt(1)), trust_bad_certificate);
    /* A statement by a key the certificate does not name. */
    std::string by_other =
        signed_statement(other, statement_for("/vellmora", "update_list.gz", 1, now + 1000));
    EXPECT_EQ(check(cert(1), by_other), trust_bad_statement);
    /* One changed byte of a signed document. */
    std::string changed = replaced(stmt(1), "records: 42", "records: 43");
    EXPECT_EQ(check(cert(1), changed), trust_bad_statement);
    changed = replaced(cert(1), "version: 1", "version: 9");
    EXPECT_EQ(check(changed, stmt(1)), trust_bad_certificate);
    /* The root key itself is not a signing key unless certified. */
    std::string by_root =
        signed_statement(root, statement_for("/vellmora", "update_list.gz", 1, now + 1000));
    EXPECT_EQ(check(cert(1), by_root), trust_bad_statement);
    // Each of these statements carries a good signature by the certified key, so the names alone
    // decide. The last pair shows that paths are compared exactly: a trailing slash makes it
    // another list.
    for (const auto &names :
         {std::make_pair("/beta", "update_list.gz"), std::make_pair("/vellmora", "beta_list.gz"),
          std::make_pair("/vellmora/", "update_list.gz")}) {
        std::string s =
            signed_statement(signing, statement_for(names.first, names.second, 1, now + 1000));
        EXPECT_EQ(check(cert(1), s), trust_statement_other_list) << names.first << names.second;
    }
}

} // namespace
