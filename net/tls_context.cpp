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

#include <cstdio>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/dh_groups.h"
#include "platform/system_trust.h"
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

/* Adds one DER certificate of the system's root store to the context's store;
 * one that does not parse (or is there already) is skipped. */
static void add_system_root(void *user_data, const unsigned char *der, int32_t length) {
    X509_STORE *store = static_cast<X509_STORE *>(user_data);
    const unsigned char *p = der;
    X509 *certificate = d2i_X509(nullptr, &p, length);
    if (certificate == nullptr || X509_STORE_add_cert(store, certificate) != 1)
        ERR_clear_error();
    X509_free(certificate);
}

void tls_context_load_default_trust() {
    if (ssl_context == nullptr || trusted_context == ssl_context)
        return;
    trusted_context = ssl_context;
    /* Without default locations a client could verify no server at all; a
     * failure here leaves only the chain file as trust anchors. */
    if (SSL_CTX_set_default_verify_paths(ssl_context) != 1)
        ERR_clear_error();
    /* Where the system keeps its roots in a store of its own (Windows),
     * OpenSSL does not read it: they are added here. */
    int32_t os_error = 0;
    if (platform_each_trusted_root(add_system_root, SSL_CTX_get_cert_store(ssl_context),
                                   &os_error) < 0) {
        bounded_string message;
        message.append_format("Warning in tls_context_load_default_trust(), the system's "
                              "trusted roots cannot be read (system error %d).",
                              int(os_error));
        diag_print(message.c_str(), DIAG_CONNECT);
    }
}

/* ---- TLS sessions kept for resumption ----
 * One session per server name (the name the certificate was checked for),
 * TLS_SESSION_SLOTS at most, the least recently stored one replaced. A
 * session is only ever offered to the same name, so a resumed connection
 * reaches a server that proved that name before. */
enum { TLS_SESSION_SLOTS = 16, TLS_SESSION_NAME_SIZE = 256 };

struct session_slot {
    char name[TLS_SESSION_NAME_SIZE];
    SSL_SESSION *session; /* one reference owned here, or null */
    uint32_t stored;      /* order of storing, for replacement */
};

static session_slot sessions[TLS_SESSION_SLOTS];
static uint32_t sessions_stored = 0;

/* The name the connection's certificate is checked for: the host name, or
 * the address literal; empty when neither was set. */
static void verified_name(SSL *ssl, char *out, size_t size) {
    out[0] = '\0';
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    const char *host = X509_VERIFY_PARAM_get0_host(param, 0);
    if (host != nullptr) {
        snprintf(out, size, "%s", host);
        return;
    }
    /* Without an address set, the library reports a null parameter on its
     * error queue; left there, it would fail the connection's next read (this
     * runs inside the handshake and the session callback). */
    ERR_set_mark();
    char *ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    ERR_pop_to_mark();
    if (ip != nullptr)
        snprintf(out, size, "%s", ip);
    OPENSSL_free(ip);
}

static void forget_sessions() {
    for (session_slot &slot : sessions) {
        SSL_SESSION_free(slot.session);
        slot.session = nullptr;
        slot.name[0] = '\0';
    }
}

/* OpenSSL's new-session callback. A copy is kept, not the connection's own
 * session: freeing a connection that ended without a TLS close (as a kept
 * connection often does) marks its own session as not resumable. Returns 0:
 * the reference handed over stays OpenSSL's. */
static int remember_session(SSL *ssl, SSL_SESSION *handed) {
    char name[TLS_SESSION_NAME_SIZE];
    verified_name(ssl, name, sizeof name);
    if (name[0] == '\0' || SSL_get_verify_result(ssl) != X509_V_OK)
        return 0;
    SSL_SESSION *session = SSL_SESSION_dup(handed);
    if (session == nullptr) {
        ERR_clear_error();
        return 0;
    }
    session_slot *target = &sessions[0];
    for (session_slot &slot : sessions) {
        if (strcmp(slot.name, name) == 0) {
            target = &slot;
            break;
        }
        if (slot.stored < target->stored)
            target = &slot;
    }
    SSL_SESSION_free(target->session);
    target->session = session;
    snprintf(target->name, sizeof target->name, "%s", name);
    target->stored = ++sessions_stored;
    return 0;
}

void tls_session_offer(SSL *ssl) {
    char name[TLS_SESSION_NAME_SIZE];
    verified_name(ssl, name, sizeof name);
    if (name[0] == '\0')
        return;
    for (const session_slot &slot : sessions) {
        if (slot.session == nullptr || strcmp(slot.name, name) != 0 ||
            !SSL_SESSION_is_resumable(slot.session))
            continue;
        /* A copy again: a TLS 1.3 client marks the session it resumed with as
         * used up, and a server that sends no new ticket on a resumed
         * connection would leave nothing to resume the next time. */
        SSL_SESSION *copy = SSL_SESSION_dup(slot.session);
        if (copy == nullptr || SSL_set_session(ssl, copy) != 1)
            ERR_clear_error();
        SSL_SESSION_free(copy);
    }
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
    /* Connections hold their own reference, so the old context can go;
     * sessions belong to the context that made them. */
    SSL_CTX_free(ssl_context);
    ssl_context = context;
    trusted_context = nullptr;
    forget_sessions();

    /* TLS 1.2 or later: older versions have no sound cipher left. */
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        report_openssl_error();
        return 0;
    }
    /* A client keeps its sessions outside OpenSSL's cache (see above). */
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, remember_session);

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
