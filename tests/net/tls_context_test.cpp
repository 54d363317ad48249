/*
 * The TLS context: building and replacing it, the file settings and their
 * failure messages, and the Diffie-Hellman groups and their cache.
 */
#include "net/tls_context.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "net/dh_groups.h"
#include "tests/common/test_util.h"
#include "tests/net/loopback_peer.h"

namespace {

// The three settings are globals that outlive a test, so emptying them in a destructor also covers
// the early return of a failed ASSERT. ssl_context itself is not touched: the last context built
// stays in place.
struct settings_reset {
    ~settings_reset() {
        ssl_certificate_chain_file[0] = '\0';
        ssl_certificate_file[0] = '\0';
        ssl_private_key_file[0] = '\0';
    }
};

// A failed ASSERT returns from this helper only, so with a value that is too long the setting
// keeps its old content and the calling test runs on. The comparison is strict to leave room for
// the terminating zero.
void set(char *setting, const std::string &value) {
    ASSERT_LT(value.size(), size_t(TLS_FILE_SETTING_SIZE));
    strcpy(setting, value.c_str());
}

/* Sets an environment variable for the scope, and removes it after. */
struct scoped_env {
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the callers pass literals.
    const char *name;
    scoped_env(const char *n, const std::string &value) : name(n) { put(value.c_str()); }
    // The variable is removed, not put back to a value it may have had before.
    ~scoped_env() { put(""); }
    void put(const char *value) {
#if defined(_WIN32)
        // An empty value makes _putenv_s remove the variable, so put("") means the same on both
        // branches.
        _putenv_s(name, value);
#else
        if (*value)
            setenv(name, value, 1);
        else
            unsetenv(name);
#endif
    }
};

// Counts the objects already loaded into the context's store. Both getters lend their result, so
// nothing is freed here.
int trusted_count(SSL_CTX *context) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
}

} // namespace

TEST(TlsContext, InitWithoutFilesBuildsAFreshContextEachCall) {
    settings_reset reset;
    captured_stdout out;
    ASSERT_EQ(init_ssl(), 1);
    SSL_CTX *first = ssl_context;
    ASSERT_NE(first, nullptr);
    /* Hold the first so its address cannot be handed out again. */
    ASSERT_EQ(SSL_CTX_up_ref(first), 1);
    ASSERT_EQ(init_ssl(), 1);
    EXPECT_NE(ssl_context, nullptr);
    EXPECT_NE(ssl_context, first);
    // Gives back the extra reference, which was needed only until the two addresses had been
    // compared.
    SSL_CTX_free(first);
    EXPECT_EQ(out.text(), "") << "nothing to report";
    /* Client connections made from it verify the server. */
    SSL *ssl = SSL_new(ssl_context);
    ASSERT_NE(ssl, nullptr);
    SSL_free(ssl);
}

/* The platform's trust store (here a one-certificate bundle named by
 * SSL_CERT_FILE) is read at the first TLS connection of each context, not
 * when the context is built, and only once per context. */
TEST(TlsContext, PlatformTrustJoinsEachContextOnceOnDemand) {
    settings_reset reset;
    temp_dir dir;
    test_certificates certs;
    ASSERT_TRUE(make_test_certificates(dir.path, &certs));
    scoped_env file("SSL_CERT_FILE", certs.ca);
    // The test creates nothing at this path. Setting it keeps OpenSSL from its built-in
    // certificate directory, so the expected count of 1 comes from the bundle alone.
    scoped_env directory("SSL_CERT_DIR", dir.file("no-certs"));
    ASSERT_EQ(init_ssl(), 1);
    EXPECT_EQ(trusted_count(ssl_context), 0) << "no bundle read while the context is built";
    tls_context_load_default_trust();
    EXPECT_EQ(trusted_count(ssl_context), 1);
    tls_context_load_default_trust();
    EXPECT_EQ(trusted_count(ssl_context), 1) << "read once per context";
    ASSERT_EQ(init_ssl(), 1);
    EXPECT_EQ(trusted_count(ssl_context), 0);
    tls_context_load_default_trust();
    EXPECT_EQ(trusted_count(ssl_context), 1) << "a new context reads it again";
}

TEST(TlsContext, FileSettingsLoadTrustAndServerIdentity) {
    settings_reset reset;
    temp_dir dir;
    test_certificates certs;
    ASSERT_TRUE(make_test_certificates(dir.path, &certs));
    set(ssl_certificate_chain_file, certs.ca);
    set(ssl_certificate_file, certs.good_cert);
    set(ssl_private_key_file, certs.good_key);
    ASSERT_EQ(init_ssl(), 1);
    EXPECT_NE(SSL_CTX_get0_certificate(ssl_context), nullptr);
    // Compares the private key with the public key in the certificate, so a readable key from
    // another pair would not pass.
    EXPECT_EQ(SSL_CTX_check_private_key(ssl_context), 1);
}

TEST(TlsContext, UnloadableFileFailsWithItsMessage) {
    temp_dir dir;
    test_certificates certs;
    ASSERT_TRUE(make_test_certificates(dir.path, &certs));
    const std::string missing = dir.file("missing.pem");
    const std::string not_pem = dir.file("not.pem");
    write_file(not_pem, "this is no certificate\n");
    const struct {
        // Points at the global buffer itself, so a row both names the buffer to fill and can be
        // recognised by address in the loop.
        char *setting;
        std::string value;
        const char *message;
    } table[] = {
        {ssl_certificate_chain_file, missing,
         "Error in init_ssl(), unable to load server certificate chain from file '"},
        {ssl_certificate_file, not_pem,
         "Error in init_ssl(), unable to load server certificate from file '"},
        {ssl_private_key_file, missing,
         "Error in init_ssl(), unable to load server private key from file '"},
        /* A key that does not belong to the certificate. */
        {ssl_private_key_file, certs.self_key,
         "Error in init_ssl(), unable to load server private key from file '"},
    };
    for (const auto &row : table) {
        // Lives for one row, so a bad file from an earlier row cannot be what makes a later one
        // fail.
        settings_reset reset;
        // The key rows need a certificate that loads, or the failure would not be about the key.
        // It also gives the mismatched key something to be compared with.
        if (row.setting == ssl_private_key_file)
            set(ssl_certificate_file, certs.good_cert);
        set(row.setting, row.value);
        captured_stdout out;
        EXPECT_EQ(init_ssl(), 0) << row.value;
        std::string printed = out.text();
        std::string expected = std::string(row.message) + row.value + "'.\n";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(printed.rfind(expected, 0), 0u) << printed;
        /* Then OpenSSL's own error line. */
        EXPECT_GT(printed.size(), expected.size() + 1) << printed;
    }
}

/* 1 when base^(n-1) == 1 mod n: a Fermat test, enough to catch a damaged
 * constant at a fraction of the cost of a full primality proof. */
static bool fermat_probable_prime(const BIGNUM *n, BN_CTX *bn) {
    BIGNUM *base = BN_new(), *exponent = BN_dup(n), *result = BN_new();
    // The chain stops at the first failed allocation or calculation and yields false; the frees
    // below still run, as BN_free accepts null. The exponent is a copy of n lowered by one,
    // leaving n intact. For n = 7, 3^6 = 729 = 7 * 104 + 1 leaves 1 and passes; for n = 15, 3^14
    // leaves 9 and fails.
    bool ok = base && exponent && result && BN_set_word(base, 3) && BN_sub_word(exponent, 1) &&
              BN_mod_exp(result, base, exponent, n, bn) && BN_is_one(result);
    BN_free(base);
    BN_free(exponent);
    BN_free(result);
    return ok;
}

TEST(TlsContext, DhGroupsAreSafePrimesOfTheirLength) {
    BN_CTX *bn = BN_CTX_new();
    ASSERT_NE(bn, nullptr);
    for (const dh_group &group : dh_groups) {
        SCOPED_TRACE(group.bits);
        captured_stdout out; /* the short groups warn */
        // Not freed at the end of the loop: repeated calls for a length hand out the same object,
        // as the next test checks.
        EVP_PKEY *parameters = get_tmp_dh_callback(nullptr, 0, group.bits);
        out.text();
        ASSERT_NE(parameters, nullptr);
        BIGNUM *p = nullptr, *g = nullptr;
        // With a null pointer passed in, OpenSSL allocates the number and the caller owns it,
        // hence the frees of p and g below.
        ASSERT_EQ(EVP_PKEY_get_bn_param(parameters, OSSL_PKEY_PARAM_FFC_P, &p), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(parameters, OSSL_PKEY_PARAM_FFC_G, &g), 1);
        EXPECT_EQ(BN_num_bits(p), group.bits);
        // The table holds the length in bytes as well as bits, and the two must agree: 2048 bits
        // are 256 bytes.
        EXPECT_EQ(group.prime_length * 8, group.bits);
        EXPECT_TRUE(BN_is_word(g, 2));
        /* p and (p - 1) / 2 both prime. */
        BIGNUM *q = BN_dup(p);
        ASSERT_NE(q, nullptr);
        // p is odd, so dropping its lowest bit gives exactly (p - 1) / 2: 23 becomes 11.
        ASSERT_EQ(BN_rshift1(q, q), 1);
        EXPECT_TRUE(fermat_probable_prime(p, bn));
        EXPECT_TRUE(fermat_probable_prime(q, bn));
        BN_free(q);
        BN_free(p);
        BN_free(g);
    }
    BN_CTX_free(bn);
}

TEST(TlsContext, DhCallbackCachesAndWarns) {
    captured_stdout quiet;
    EVP_PKEY *first = get_tmp_dh_callback(nullptr, 0, 1024);
    EVP_PKEY *second = get_tmp_dh_callback(nullptr, 0, 1024);
    EXPECT_EQ(quiet.text(), "");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The cache is kept per length: another length must not get the object stored for 1024.
    EXPECT_NE(get_tmp_dh_callback(nullptr, 0, 2048), first);

    const struct {
        int key_length;
        int is_export;
        // Warning and refusal are independent: 512 warns yet is served, 2000 is refused without
        // the short-key warning, and 100 gets both messages.
        bool served;
        const char *printed;
    } table[] = {
        {2000, 0, false,
         "Warning in get_tmp_dh_callback(), unsupported key length 2000, export 0.\n"},
        {512, 1, true,
         "Warning in get_tmp_dh_callback(), requested short key length  512, export "
         "1.\n"},
        {768, 0, true,
         "Warning in get_tmp_dh_callback(), requested short key length  768, export "
         "0.\n"},
        {100, 0, false,
         "Warning in get_tmp_dh_callback(), requested short key length  100, export 0.\n"
         "Warning in get_tmp_dh_callback(), unsupported key length  100, export 0.\n"},
        {4096, 0, true, ""},
    };
    for (const auto &row : table) {
        captured_stdout out;
        EVP_PKEY *parameters = get_tmp_dh_callback(nullptr, row.is_export, row.key_length);
        // The whole output is compared, so the empty string in the 4096 row requires silence.
        EXPECT_EQ(out.text(), row.printed);
        EXPECT_EQ(parameters != nullptr, row.served) << row.key_length;
        // Refused lengths return null, which has no size to ask for.
        if (parameters) {
            EXPECT_EQ(EVP_PKEY_get_bits(parameters), row.key_length);
        }
    }
}
