/*
 * The one process-wide TLS context from which every TLS connection of
 * qerl_tcp_socket is made.
 *
 * init_ssl() builds a fresh context on each call (the previous one is
 * released; connections made from it keep their own reference) with TLS 1.2
 * or later, strong cipher suites only, client sessions kept for resumption
 * (tls_session_offer) and, when the file settings below are not empty, an
 * extra file of trusted certificates and a certificate and private key for a
 * server role. The platform's default trusted certificates join the context
 * at its first TLS connection (tls_context_load_default_trust): OpenSSL's
 * default locations, and on Windows the system's "ROOT" store.
 *
 * Diffie-Hellman parameters for a server role come from seven groups of
 * this system's own (512 to 4096 bits, generator 2) built on first use and
 * cached for the life of the process.
 *
 * One thread only: ssl_context, the settings and the cache are unlocked.
 */
#ifndef VELLMORA_NET_TLS_CONTEXT_H
#define VELLMORA_NET_TLS_CONTEXT_H

#include <cstdint>

#include <openssl/ssl.h>

enum { TLS_FILE_SETTING_SIZE = 512 };

/* The current context, null until init_ssl() has built one. */
extern SSL_CTX *ssl_context;

/*
 * File-name settings (at most 511 characters each), empty by default; an
 * empty one loads nothing. The chain file is loaded as trusted certificates
 * (PEM), the others as the context's own certificate and private key (PEM).
 */
extern char ssl_certificate_chain_file[TLS_FILE_SETTING_SIZE];
extern char ssl_certificate_file[TLS_FILE_SETTING_SIZE];
extern char ssl_private_key_file[TLS_FILE_SETTING_SIZE];

/* Builds a new context and makes it current. 1 when ready, 0 on failure
 * (reported at level 1); a failure matters only to a later TLS connection. */
int init_ssl();

/*
 * Initialises OpenSSL without reading any configuration file: a file
 * planted where the library looks for openssl.cnf (on Windows a directory
 * fixed when OpenSSL was built, which an ordinary user may be able to
 * create) could otherwise switch off ciphers or digests or load a module
 * into the launcher. Must run before any other OpenSSL call of the
 * process, since the first call fixes the initialisation; init_ssl()
 * calls it too. 1 on success, 0 on failure (reported at level 1).
 */
int tls_library_init();

/*
 * Adds the platform's default trusted certificates to the current context,
 * once per context; the TLS client calls it before its first handshake. A
 * failure leaves the chain file's certificates as the only trust anchors.
 */
void tls_context_load_default_trust();

/*
 * Offers the TLS session last stored for the name ssl's certificate is
 * checked for (set before: SSL_set1_host or an address literal), so the
 * handshake can resume it. Sessions are stored as servers hand them over
 * (TLS 1.3 tickets arrive after the handshake), only from connections whose
 * certificate verified, at most 16 names, and are dropped when init_ssl()
 * replaces the context.
 */
void tls_session_offer(SSL *ssl);

/*
 * Serves the cached Diffie-Hellman parameters for key_length bits (512, 768,
 * 1024, 1536, 2048, 3072 or 4096), or null for any other length. Warns at
 * level 128 below 1024 bits and at level 64 for an unsupported length. The
 * cache owns the result; a caller that keeps it takes its own reference.
 */
EVP_PKEY *get_tmp_dh_callback(SSL *ssl, int is_export, int key_length);

#endif
