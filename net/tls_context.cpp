/*
 * The process-wide TLS context and the Diffie-Hellman parameter cache, on
 * OpenSSL 3.
 *
 * OpenSSL 3 replaced several calls of the 1.0 interface; the current forms
 * used here:
 *   SSL_load_error_strings + SSL_library_init -> OPENSSL_init_ssl
 *   SSLv23_method                             -> TLS_method
 *   SSL_OP_NO_SSLv2                           -> nothing: OpenSSL 3 has no SSLv2
 *   SSL_CTX_use_RSAPrivateKey_file            -> SSL_CTX_use_PrivateKey_file
 *   DH_new / DH_set0_pqg / DH_free            -> EVP_PKEY built from OSSL_PARAMs
 *   SSL_CTX_set_tmp_dh_callback               -> SSL_CTX_set0_tmp_dh_pkey
 * OpenSSL 1.1 and later ask the callback for 1024 bits whatever the cipher,
 * a length OpenSSL 3's default security level refuses. So init_ssl hands
 * the context the 2048-bit group from get_tmp_dh_callback, which remains
 * the one function that builds and serves the cached parameters.
 *
 * Invariant: each cache slot is null or a complete parameter set (prime and
 * generator) owned by the cache for the rest of the process.
 */
#include "net/tls_context.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "net/dh_groups.h"
#include "support/bounded_string.h"
#include "support/diag.h"

SSL_CTX *ssl_context = nullptr;
char ssl_certificate_chain_file[TLS_FILE_SETTING_SIZE] = "";
char ssl_certificate_file[TLS_FILE_SETTING_SIZE] = "";
char ssl_private_key_file[TLS_FILE_SETTING_SIZE] = "";

enum { SERVER_DH_BITS = 2048, OPENSSL_ERROR_TEXT_SIZE = 256 };

static EVP_PKEY *dh_cache[DH_GROUP_COUNT];

/* The context whose platform trust store is loaded, or null; compared with
 * ssl_context only, and reset by init_ssl() when it replaces the context. */
static const SSL_CTX *trusted_context = nullptr;

/* Prints the oldest queued OpenSSL error at level 1. */
static void report_openssl_error() {
    char text[OPENSSL_ERROR_TEXT_SIZE];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    diag_print(text, DIAG_STARTUP);
}

/* Builds the parameter set of one group, or null. */
static EVP_PKEY *make_dh_parameters(const dh_group *group) {
    const unsigned char generator = DH_GROUP_GENERATOR;
    BIGNUM *prime = BN_bin2bn(group->prime, group->prime_length, nullptr);
    BIGNUM *base = BN_bin2bn(&generator, 1, nullptr);
    OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *pctx = nullptr;
    EVP_PKEY *parameters = nullptr;

    if (prime && base && builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, base))
        params = OSSL_PARAM_BLD_to_param(builder);
    if (params)
        pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
        EVP_PKEY_fromdata(pctx, &parameters, EVP_PKEY_KEY_PARAMETERS, params) != 1)
        parameters = nullptr;

    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(base);
    BN_free(prime);
    return parameters;
}

/* The cached set for one group, built on first use; null when it cannot be
 * built (the slot then stays empty and the next request tries again). */
static EVP_PKEY *cached_dh_parameters(int32_t index) {
    if (!dh_cache[index])
        dh_cache[index] = make_dh_parameters(&dh_groups[index]);
    return dh_cache[index];
}

void tls_context_load_default_trust() {
    if (ssl_context == nullptr || trusted_context == ssl_context)
        return;
    trusted_context = ssl_context;
    /* Without default locations a client could verify no server at all; a
     * failure here leaves only the chain file as trust anchors. */
    if (SSL_CTX_set_default_verify_paths(ssl_context) != 1)
        ERR_clear_error();
}

EVP_PKEY *get_tmp_dh_callback(SSL *ssl, int is_export, int key_length) {
    (void)ssl;
    bounded_string message;
    if (key_length < 1024) {
        message.append_format(
            "Warning in get_tmp_dh_callback(), requested short key length %4d, export %d.",
            key_length, is_export);
        diag_print(message.c_str(), DIAG_CONNECT);
    }
    for (int32_t i = 0; i < DH_GROUP_COUNT; ++i) {
        if (dh_groups[i].bits == key_length)
            return cached_dh_parameters(i);
    }
    message.clear();
    message.append_format(
        "Warning in get_tmp_dh_callback(), unsupported key length %4d, export %d.", key_length,
        is_export);
    diag_print(message.c_str(), DIAG_PROTOCOL);
    return nullptr;
}

/* Copies a file-name setting into out, bounded even if the setting lost its
 * terminator. Returns 1 when the setting is not empty. */
static int setting_text(const char *setting, bounded_string *out) {
    out->clear();
    out->append_bytes(setting, static_cast<int32_t>(strnlen(setting, TLS_FILE_SETTING_SIZE - 1)));
    return out->length > 0;
}

static int fail_file_load(const char *format, const bounded_string &file) {
    bounded_string message;
    message.append_format(format, file.c_str());
    diag_print(message.c_str(), DIAG_STARTUP);
    report_openssl_error();
    return 0;
}

/* Hands the context the server-role Diffie-Hellman group. A failure only
 * matters to a server role, which this program never takes. */
static void install_dh_parameters(SSL_CTX *context) {
    EVP_PKEY *parameters = get_tmp_dh_callback(nullptr, 0, SERVER_DH_BITS);
    if (!parameters || EVP_PKEY_up_ref(parameters) != 1)
        return;
    if (SSL_CTX_set0_tmp_dh_pkey(context, parameters) != 1) {
        EVP_PKEY_free(parameters);
        ERR_clear_error();
    }
}

int tls_library_init() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        report_openssl_error();
        return 0;
    }
    return 1;
}

int init_ssl() {
    if (!tls_library_init())
        return 0;
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
        report_openssl_error();
        return 0;
    }
    const SSL_METHOD *method = TLS_method();
    if (!method) {
        report_openssl_error();
        return 0;
    }
    SSL_CTX *context = SSL_CTX_new(method);
    if (!context) {
        report_openssl_error();
        return 0;
    }
    /* Connections hold their own reference, so the old context can go. */
    SSL_CTX_free(ssl_context);
    ssl_context = context;
    trusted_context = nullptr;

    if (SSL_CTX_set_cipher_list(context, "HIGH:@STRENGTH:!aNULL") != 1) {
        report_openssl_error();
        return 0;
    }
    install_dh_parameters(context);
    /* The platform's trusted certificates are loaded by
     * tls_context_load_default_trust() at the first TLS connection, not
     * here: parsing the system's bundle costs tens of milliseconds, and a
     * run against a plain HTTP server never needs it. */

    bounded_string file;
    if (setting_text(ssl_certificate_chain_file, &file) &&
        SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) != 1)
        return fail_file_load(
            "Error in init_ssl(), unable to load server certificate chain from file '%s'.", file);
    if (setting_text(ssl_certificate_file, &file) &&
        SSL_CTX_use_certificate_file(context, file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail_file_load(
            "Error in init_ssl(), unable to load server certificate from file '%s'.", file);
    if (setting_text(ssl_private_key_file, &file) &&
        SSL_CTX_use_PrivateKey_file(context, file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail_file_load(
            "Error in init_ssl(), unable to load server private key from file '%s'.", file);
    return 1;
}
