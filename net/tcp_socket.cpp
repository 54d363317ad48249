/*
 * qerl_tcp_socket on a non-blocking platform socket (platform/socket.h)
 * with OpenSSL 3 for TLS.
 *
 * The outcomes are the same on every system:
 *   - a refused or failed non-blocking connect is reported in the exception
 *     set on Windows, and as a writable socket with a pending error
 *     (SO_ERROR) on POSIX; both are the exceptional case (write_error -21,
 *     dropped);
 *   - a wait interrupted by a signal resumes for the time left, so an
 *     interrupted wait is neither a failure nor shorter than asked;
 *   - any socket handle can be waited on (no FD_SETSIZE bound).
 *
 * TLS data moves through a small BIO over the platform's send and recv
 * (OpenSSL's own socket BIO uses write() on POSIX, which raises SIGPIPE on
 * a peer that has gone). When the connection is closed, the BIO forgets the
 * handle, so a TLS object kept after close() can never touch a handle the
 * process has since reused.
 *
 * OpenSSL 3 reports a peer that closes without a TLS close notice as an
 * SSL error (unexpected EOF) where 1.0 reported a system error with errno
 * 0. Both are the same event, and it is not a clean close: anyone on the
 * path can end the TCP stream, so only a close notice proves that the peer
 * meant to end the data there. Such a close sets read_error to
 * sock_err_connection_lost, and a body delimited by the close is then never
 * taken as complete.
 */
#include "net/tcp_socket.h"

#include <cstring>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/tls_context.h"
#include "platform/clock.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "support/text_copy.h"

static const char CONNECTION_CIPHERS[] = "HIGH:@STRENGTH:!aNULL";
enum { SSL_ERROR_TEXT_SIZE = 256 };

/* ---- BIO over a platform socket, without SIGPIPE ----
 * The handle is the BIO's data pointer, PLATFORM_NO_SOCKET once detached. */

static platform_socket socket_bio_handle(BIO *bio) {
    return reinterpret_cast<platform_socket>(BIO_get_data(bio));
}

static void socket_bio_set_handle(BIO *bio, platform_socket handle) {
    BIO_set_data(bio, reinterpret_cast<void *>(handle));
}

static int retryable_error(int os_error) {
    return is_transient_socket_error(map_socket_error_number(os_error)) && os_error != 0;
}

static int socket_bio_write(BIO *bio, const char *data, int length) {
    BIO_clear_retry_flags(bio);
    int os_error = 0;
    int32_t sent = platform_socket_send(socket_bio_handle(bio), data, length, &os_error);
    if (sent < 0) {
        if (retryable_error(os_error))
            BIO_set_retry_write(bio);
        return -1;
    }
    return sent;
}

static int socket_bio_read(BIO *bio, char *buffer, int size) {
    BIO_clear_retry_flags(bio);
    int os_error = 0;
    int32_t received = platform_socket_recv(socket_bio_handle(bio), buffer, size, &os_error);
    if (received < 0) {
        if (retryable_error(os_error))
            BIO_set_retry_read(bio);
        return -1;
    }
    if (received == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return received;
}

static long socket_bio_ctrl(BIO *bio, int command, long, void *pointer) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
        /* OpenSSL's callers read an int here; a Winsock handle fits one in
         * practice, and this BIO never relies on the value it returns. */
        if (pointer)
            *static_cast<int *>(pointer) = static_cast<int>(socket_bio_handle(bio));
        return static_cast<long>(socket_bio_handle(bio));
    default:
        return 0;
    }
}

static int socket_bio_create(BIO *bio) {
    socket_bio_set_handle(bio, PLATFORM_NO_SOCKET);
    BIO_set_init(bio, 1);
    return 1;
}

/* The method is built once and kept for the life of the process. */
static BIO_METHOD *socket_bio_method() {
    static BIO_METHOD *method = nullptr;
    if (method)
        return method;
    int type = BIO_get_new_index();
    if (type == -1)
        return nullptr;
    BIO_METHOD *m = BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "vellmora socket without SIGPIPE");
    if (!m)
        return nullptr;
    if (BIO_meth_set_write(m, socket_bio_write) != 1 ||
        BIO_meth_set_read(m, socket_bio_read) != 1 || BIO_meth_set_ctrl(m, socket_bio_ctrl) != 1 ||
        BIO_meth_set_create(m, socket_bio_create) != 1) {
        BIO_meth_free(m);
        return nullptr;
    }
    method = m;
    return method;
}

static BIO *new_socket_bio(socket_handle handle) {
    BIO_METHOD *method = socket_bio_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (bio)
        socket_bio_set_handle(bio, handle);
    return bio;
}

/* ---- waiting ---- */

/* Milliseconds from the platform's 32-bit tick counter; differences are
 * taken in unsigned 32-bit arithmetic, so they stay right across its wrap. */
static uint32_t elapsed_ms_since(uint32_t start) {
    return platform_tick_count() - start;
}

/* The error a finished non-blocking connect left on the socket (0: none). */
int32_t qerl_tcp_socket::connect_error_pending() {
    return platform_socket_pending_error(socket.handle) != 0;
}

/* ---- the connection ---- */

qerl_tcp_socket::qerl_tcp_socket()
    : ssl(nullptr), ssl_enabled(0), socket(), address(), state(unconnected), read_error(0),
      write_error(0), ssl_host_name(nullptr), handshake_limit_ms(TCP_SSL_HANDSHAKE_LIMIT_MS) {}

qerl_tcp_socket::~qerl_tcp_socket() {
    if (socket.handle != invalid_socket_handle) {
        diag_print("Error in ~qerl_tcp_socket(), socket not closed.", DIAG_ERROR);
        socket.close();
    }
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    free_text(&ssl_host_name);
}

int32_t qerl_tcp_socket::drop_connection() {
    close();
    return -1;
}

void qerl_tcp_socket::close() {
    state = unconnected;
    socket.close();
    if (ssl && SSL_get_rbio(ssl))
        socket_bio_set_handle(SSL_get_rbio(ssl), PLATFORM_NO_SOCKET);
}

void qerl_tcp_socket::swap_with(qerl_tcp_socket *other) {
    std::swap(ssl, other->ssl);
    std::swap(ssl_enabled, other->ssl_enabled);
    std::swap(socket.handle, other->socket.handle);
    std::swap(address, other->address);
    std::swap(state, other->state);
    std::swap(read_error, other->read_error);
    std::swap(write_error, other->write_error);
    std::swap(ssl_host_name, other->ssl_host_name);
    std::swap(handshake_limit_ms, other->handshake_limit_ms);
}

int32_t qerl_tcp_socket::session_resumed() const {
    return ssl != nullptr && SSL_session_reused(ssl) == 1;
}

int32_t qerl_tcp_socket::enable_ssl() {
    if (state != unconnected) {
        diag_print("Error in qerl_tcp_socket::enable_ssl(), socket not in unconnected state.",
                   DIAG_ERROR);
        return 0;
    }
    if (ssl_enabled) {
        diag_print("Error in qerl_server_socket_writeable::make_ssl_capable(), socket already SSL "
                   "enabled.",
                   DIAG_ERROR);
        return 1;
    }
    ssl_enabled = 1;
    return 1;
}

int32_t qerl_tcp_socket::disable_ssl() {
    if (state != unconnected) {
        diag_print("Error in qerl_tcp_socket::disable_ssl(), socket not in unconnected state.",
                   DIAG_ERROR);
        return 0;
    }
    ssl_enabled = 0;
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    return 1;
}

int32_t qerl_tcp_socket::set_ssl_host_name(const char *host) {
    free_text(&ssl_host_name);
    if (!host)
        return 1;
    ssl_host_name = dup_text(host);
    return ssl_host_name != nullptr;
}

int32_t qerl_tcp_socket::start_nonblocking_connect(const ipv4_socket_address *peer, int32_t port) {
    if (state == connecting || state == ssl_connecting) {
        write_error = sock_err_in_progress;
        return -1;
    }
    if (state == connected) {
        write_error = sock_err_is_connected;
        return -1;
    }
    if (!peer) {
        write_error = sock_err_fault;
        return -1;
    }
    if (socket.handle != invalid_socket_handle) {
        diag_print("Error in qerl_tcp_socket::start_nonblocking_connect(), socket not closed.",
                   DIAG_ERROR);
        socket.close();
    }
    /* Opened non-blocking, as the connect below needs it. */
    if (!socket.create(PLATFORM_AF_INET, PLATFORM_SOCK_STREAM | PLATFORM_SOCK_NONBLOCK, 0)) {
        socket.close();
        diag_print(
            "Error in qerl_tcp_socket::start_nonblocking_connect(), unable to create new socket?",
            DIAG_STARTUP);
        write_error = sock_err_no_sockets;
        return -1;
    }
    /* Requests are written whole, so nothing gains from holding a small
     * write back; with the delay on, a request after a TLS handshake waits
     * a round trip for the acknowledgement of the handshake's last flight. */
    if (!socket.set_no_delay())
        diag_print("Warning in qerl_tcp_socket::start_nonblocking_connect(), TCP_NODELAY "
                   "cannot be set; requests may wait for acknowledgements.",
                   DIAG_CONNECT);
    state = connecting;
    memcpy(&address, peer, sizeof(address));
    address.family = PLATFORM_AF_INET;
    /* Network byte order: the high byte first in memory. */
    const uint8_t port_bytes[2] = {uint8_t(port >> 8), uint8_t(port)};
    memcpy(&address.port, port_bytes, sizeof(port_bytes));

    int32_t result = socket.connect(&address, sizeof(address));
    if (result == 0 || result == sock_err_is_connected) {
        write_error = 0;
        return ssl_try_connect(0);
    }
    write_error = result;
    if (is_transient_socket_error(result) || result == sock_err_already)
        return 0;
    close();
    return result;
}

int32_t qerl_tcp_socket::blocking_connect(const ipv4_socket_address *peer, int32_t port,
                                          int32_t timeout_ms) {
    int32_t started = start_nonblocking_connect(peer, port);
    if (started == 1)
        return 1;
    if (started < 0)
        return -1;
    return wait_connected(timeout_ms);
}

int32_t qerl_tcp_socket::wait_connected(int32_t timeout_ms) {
    if (state == connected)
        return 1;
    /* A TCP connect that finished at once may already be in its handshake. */
    if (state == ssl_connecting)
        return blocking_handshake();
    if (state != connecting) {
        write_error = sock_err_not_connected;
        return -1;
    }
    platform_socket_readiness wait;
    int32_t count = socket_wait(socket.handle, 1, timeout_ms, &wait);
    if (count < 0) {
        write_error = sock_err_other;
        return drop_connection();
    }
    if (count == 0) {
        write_error = sock_err_timed_out;
        return drop_connection();
    }
    if (wait.exceptional || !wait.ready || connect_error_pending()) {
        write_error = sock_err_connection_lost;
        return drop_connection();
    }
    return ssl_try_connect(1);
}

int32_t qerl_tcp_socket::poll_connect() {
    if (state == connected) {
        write_error = sock_err_is_connected;
        return -1;
    }
    if (state == ssl_connecting)
        return ssl_retry_connect();
    if (state == unconnected) {
        write_error = sock_err_not_connected;
        return -1;
    }
    platform_socket_readiness wait;
    int32_t count = socket_wait(socket.handle, 1, 0, &wait);
    if (count < 0) {
        write_error = count;
        if (is_transient_socket_error(count))
            return 0;
        return drop_connection();
    }
    if (count == 0)
        return 0;
    if (wait.exceptional) {
        write_error = sock_err_connection_lost;
        return drop_connection();
    }
    if (!wait.ready)
        return 0;
    if (connect_error_pending()) {
        write_error = sock_err_connection_lost;
        return drop_connection();
    }
    return ssl_try_connect(0);
}

int32_t qerl_tcp_socket::get_state() {
    if (state == connecting)
        poll_connect();
    return state;
}

/* A TLS set-up step failed after the TCP connect: nothing can follow. */
int32_t qerl_tcp_socket::fail_ssl_setup() {
    write_error = sock_err_connection_lost;
    return drop_connection();
}

/* Requires the server's chain to verify against the context's trusted
 * certificates and, when a name is set, to be issued for it. 1 when set. */
static int require_server_verification(SSL *ssl, const char *host_name) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (!host_name)
        return 1;
    /* An address literal is matched against the certificate's IP entries
     * and is never sent as a server name. */
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_name) == 1)
        return 1;
    ERR_clear_error();
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host_name) == 1 && SSL_set_tlsext_host_name(ssl, host_name) == 1;
}

int32_t qerl_tcp_socket::ssl_try_connect(int32_t blocking) {
    if (!ssl_enabled) {
        state = connected;
        return 1;
    }
    if (state != connecting) {
        diag_print("Error in qerl_tcp_socket::ssl_try_connect(), socket not in connecting state.",
                   DIAG_ERROR);
        return fail_ssl_setup();
    }
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    ERR_clear_error();
    tls_context_load_default_trust();
    ssl = ssl_context ? SSL_new(ssl_context) : nullptr;
    if (!ssl) {
        diag_print("Unable to allocate SSL struct in qerl_tcp_socket::ssl_try_connect(), did you "
                   "run qerl_ssl_startup()?",
                   DIAG_ERROR);
        report_ssl_error(0);
        return 0;
    }
    if (SSL_set_cipher_list(ssl, CONNECTION_CIPHERS) != 1) {
        diag_print("Error in qerl_tcp_socket::ssl_try_connect(), unable to set cipher list?",
                   DIAG_ERROR);
        return fail_ssl_setup();
    }
    BIO *bio = new_socket_bio(socket.handle);
    if (!bio) {
        diag_print("Error in qerl_tcp_socket::ssl_try_connect(), set_fd failed?", DIAG_ERROR);
        return fail_ssl_setup();
    }
    SSL_set_bio(ssl, bio, bio); /* ssl owns the BIO from here */
    if (!require_server_verification(ssl, ssl_host_name)) {
        diag_print("Error in qerl_tcp_socket::ssl_try_connect(), unable to set host name?",
                   DIAG_ERROR);
        report_ssl_error(0);
        return fail_ssl_setup();
    }
    tls_session_offer(ssl);
    state = ssl_connecting;
    if (!blocking)
        return ssl_retry_connect();
    return blocking_handshake();
}

/*
 * The handshake in blocking mode, on the non-blocking socket: single waits
 * of at most TCP_SSL_HANDSHAKE_WAIT_MS for what OpenSSL wants next, until
 * the handshake ends or handshake_limit_ms have passed (then -1
 * with write_error -41). A failure leaves the state ssl_connecting.
 */
int32_t qerl_tcp_socket::blocking_handshake() {
    const uint32_t start = platform_tick_count();
    for (;;) {
        int32_t result = ssl_retry_connect();
        if (result != 0)
            return result;
        uint32_t spent = elapsed_ms_since(start);
        uint32_t limit = uint32_t(handshake_limit_ms > 0 ? handshake_limit_ms : 1);
        if (spent >= limit) {
            write_error = sock_err_timed_out;
            return -1;
        }
        uint32_t left = limit - spent;
        const uint32_t longest_wait = TCP_SSL_HANDSHAKE_WAIT_MS;
        int32_t wait_ms = static_cast<int32_t>(left < longest_wait ? left : longest_wait);
        platform_socket_readiness wait;
        int32_t count = socket_wait(socket.handle, SSL_want_write(ssl), wait_ms, &wait);
        if (count < 0) {
            write_error = count;
            return -1;
        }
        if (count > 0 && wait.exceptional) {
            write_error = sock_err_connection_lost;
            return -1;
        }
    }
}

/* Says why a handshake failed, at the level of a failed connect: the
 * certificate check's own reason when the certificate was refused (expired,
 * another host, an unknown issuer), else the TLS library's reason (no common
 * protocol version, a handshake alert). The error stays queued. */
static void report_handshake_failure(SSL *ssl) {
    bounded_string message;
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        message.append("Error in qerl_tcp_socket::ssl_retry_connect(), the server's certificate "
                       "was refused: ");
        message.append(X509_verify_cert_error_string(verify)).append(".");
    } else {
        const char *reason = ERR_reason_error_string(ERR_peek_error());
        message.append("Error in qerl_tcp_socket::ssl_retry_connect(), TLS handshake failed: ");
        message.append(reason != nullptr ? reason : "no reason given").append(".");
    }
    diag_print(message.c_str(), DIAG_CONNECT);
}

int32_t qerl_tcp_socket::ssl_retry_connect() {
    if (!ssl) {
        diag_print("Error in qerl_tcp_socket::ssl_retry_connect(), NULL ssl context?", DIAG_ERROR);
        write_error = sock_err_connection_lost;
        return -1;
    }
    ERR_clear_error();
    platform_socket_clear_last_error();
    int result = SSL_connect(ssl);
    if (result > 0) {
        state = connected;
        return 1;
    }
    if (result == 0) {
        diag_print("Warning in qerl_tcp_socket::ssl_retry_connect(), SSL connect failed due to "
                   "protocol issue.",
                   DIAG_CONNECT);
        report_handshake_failure(ssl);
        write_error = sock_err_connection_lost;
        return -1;
    }
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    if (error == SSL_ERROR_SSL)
        report_handshake_failure(ssl);
    if (error == SSL_ERROR_ZERO_RETURN) {
        diag_print("Controlled ssl close in qerl_tcp_socket::ssl_retry_connect(), bailing.",
                   DIAG_CONNECT);
    } else {
        diag_print("SSL connect failed in qerl_tcp_socket::ssl_retry_connect().", DIAG_CONNECT);
        report_ssl_error(error);
    }
    write_error = sock_err_connection_lost;
    return -1;
}

/* 1 when an SSL_read failure means the peer closed without a close notice. */
static int peer_closed_without_notice(int error) {
    if (error == SSL_ERROR_SYSCALL)
        return map_socket_error() == sock_err_none && ERR_peek_error() == 0;
    if (error == SSL_ERROR_SSL) {
        unsigned long queued = ERR_peek_error();
        return ERR_GET_LIB(queued) == ERR_LIB_SSL &&
               ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    }
    return 0;
}

int32_t qerl_tcp_socket::nonblocking_read(char *buffer, int32_t size) {
    if (state != connected) {
        read_error = sock_err_not_connected;
        return -1;
    }
    if (!buffer || size <= 0)
        return 0;
    if (!ssl) {
        int32_t received = socket.recv(buffer, size);
        if (received > 0)
            return received;
        if (received == 0) {
            read_error = 0;
            return drop_connection();
        }
        read_error = received;
        if (is_transient_socket_error(received))
            return 0;
        return drop_connection();
    }
    ERR_clear_error();
    platform_socket_clear_last_error();
    int result = SSL_read(ssl, buffer, size);
    if (result > 0)
        return result;
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        read_error = 0;
        return drop_connection();
    }
    if (peer_closed_without_notice(error)) {
        ERR_clear_error();
        diag_print("Peer closed the TLS connection without a close notice in "
                   "qerl_tcp_socket::nonblocking_read().",
                   DIAG_TRACE);
        read_error = sock_err_connection_lost;
        return drop_connection();
    }
    diag_print("Unexpected ssl close in qerl_tcp_socket::nonblocking_read().", DIAG_TRACE);
    read_error = sock_err_connection_lost;
    report_ssl_error(error);
    return drop_connection();
}

int32_t qerl_tcp_socket::blocking_read(char *buffer, int32_t size, int32_t timeout_ms) {
    if (state != connected) {
        read_error = sock_err_not_connected;
        return -1;
    }
    if (!buffer || size <= 0)
        return 0;
    if (ssl)
        return blocking_tls_read(buffer, size, timeout_ms);
    platform_socket_readiness wait;
    int32_t count = socket_wait(socket.handle, 0, timeout_ms, &wait);
    if (count == 0)
        return 0;
    if (count < 0) {
        if (is_transient_socket_error(count))
            return 0;
        read_error = count;
        return drop_connection();
    }
    if (wait.exceptional) {
        read_error = sock_err_connection_lost;
        return drop_connection();
    }
    if (wait.ready)
        return nonblocking_read(buffer, size);
    return 0;
}

/*
 * Over TLS a readable socket is not yet data for the caller: a record comes
 * in several TCP segments and OpenSSL hands out its bytes only once the
 * whole record is in, and some records carry none (a session ticket). So a
 * wake-up that completed no record waits again, for the time left: 0 then
 * means, as over plain TCP, that no data came within timeout_ms, never that
 * a record was still on its way. Decrypted bytes already inside OpenSSL are
 * invisible to select: the read is tried before every wait.
 */
int32_t qerl_tcp_socket::blocking_tls_read(char *buffer, int32_t size, int32_t timeout_ms) {
    const uint32_t start = platform_tick_count();
    for (int32_t waited = 0;; waited = 1) {
        int32_t result = nonblocking_read(buffer, size);
        if (result != 0)
            return result;
        int32_t wait_ms = timeout_ms;
        if (timeout_ms >= 0) {
            uint32_t spent = elapsed_ms_since(start);
            if (waited && spent >= uint32_t(timeout_ms))
                return 0;
            wait_ms = spent >= uint32_t(timeout_ms) ? 0 : timeout_ms - int32_t(spent);
        }
        platform_socket_readiness wait;
        int32_t count = socket_wait(socket.handle, SSL_want_write(ssl), wait_ms, &wait);
        if (count == 0)
            return 0;
        if (count < 0) {
            if (is_transient_socket_error(count))
                return 0;
            read_error = count;
            return drop_connection();
        }
        if (wait.exceptional) {
            read_error = sock_err_connection_lost;
            return drop_connection();
        }
    }
}

int32_t qerl_tcp_socket::wait_readable_any(qerl_tcp_socket *const *sockets, int32_t count,
                                           int32_t timeout_ms) {
    if (count < 1 || count > PLATFORM_SOCKET_WAIT_MAX)
        return -2;
    platform_socket handles[PLATFORM_SOCKET_WAIT_MAX];
    for (int32_t i = 0; i < count; i++) {
        if (sockets[i]->ssl != nullptr && SSL_pending(sockets[i]->ssl) > 0)
            return i;
        handles[i] = sockets[i]->socket.handle;
    }
    int32_t first = -1;
    int os_error = 0;
    int result = platform_socket_wait_readable_any(handles, count, timeout_ms, &first, &os_error);
    if (result < 0)
        return -2;
    return result == 0 ? -1 : first;
}

int32_t qerl_tcp_socket::nonblocking_write(const char *data, int32_t length) {
    if (state != connected) {
        write_error = sock_err_not_connected;
        return -1;
    }
    if (!data || length <= 0)
        return 0;
    if (!ssl) {
        int32_t sent = socket.send(data, length);
        if (sent >= 0)
            return sent;
        write_error = sent;
        if (is_transient_socket_error(sent))
            return 0;
        return drop_connection();
    }
    ERR_clear_error();
    int result = SSL_write(ssl, data, length);
    if (result > 0)
        return result;
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        write_error = 0;
        diag_print("Clean SSL shutdown in qerl_tcp_socket::nonblocking_write().", DIAG_TRACE);
    } else {
        write_error = sock_err_connection_lost;
        diag_print("Unexpected ssl close in qerl_tcp_socket::nonblocking_write().", DIAG_TRACE);
    }
    ERR_clear_error();
    return drop_connection();
}

int32_t qerl_tcp_socket::blocking_write(const char *data, int32_t length, int32_t timeout_ms) {
    if (state != connected) {
        write_error = sock_err_not_connected;
        return -1;
    }
    if (!data || length <= 0)
        return 0;
    /* The write is tried before any wait: a socket with room in its send
     * buffer, as every new connection has, takes the bytes at once, and
     * the wait is a system call spent for nothing. Only a write that would
     * block (0) waits for the socket below and is tried again. */
    int32_t sent = nonblocking_write(data, length);
    if (sent != 0 || state != connected)
        return sent;
    platform_socket_readiness wait;
    int32_t count = socket_wait(socket.handle, 1, timeout_ms, &wait);
    if (count == 0)
        return 0;
    if (count < 0) {
        write_error = sock_err_other;
        return drop_connection();
    }
    if (wait.exceptional) {
        write_error = sock_err_connection_lost;
        return drop_connection();
    }
    if (wait.ready)
        return nonblocking_write(data, length);
    return 0;
}

void qerl_tcp_socket::report_ssl_error(int32_t code) {
    char text[SSL_ERROR_TEXT_SIZE];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    bounded_string message;
    message.append_format("%s - err code %d.", text, code);
    diag_print(message.c_str(), DIAG_TRACE);
}
