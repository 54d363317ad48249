/*
 * Real peers on 127.0.0.1 for the transport tests: raw listening sockets
 * the test drives itself, a certificate authority and certificates made at
 * test time with the openssl command, and openssl s_server processes.
 * Every port is picked by binding port 0; nothing leaves the loopback.
 */
#ifndef VELLMORA_TESTS_NET_LOOPBACK_PEER_H
#define VELLMORA_TESTS_NET_LOOPBACK_PEER_H

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

#include "net/socket_layer.h"

/* 127.0.0.1 as an address record, port left zero. */
ipv4_socket_address loopback_address();

/* A TCP socket bound to 127.0.0.1 on a free port; listening with the given
 * backlog unless backlog < 0. Closed on destruction. */
struct loopback_listener {
    int fd;
    int32_t port;
    explicit loopback_listener(int backlog);
    ~loopback_listener();
    loopback_listener(const loopback_listener &) = delete;
    loopback_listener &operator=(const loopback_listener &) = delete;
    /* Accepts one connection within timeout_ms; -1 when none came. */
    int accept_one(int timeout_ms);
};

/* Reads what arrives on fd within timeout_ms, up to want bytes. */
std::string read_some(int fd, size_t want, int timeout_ms);
/* Closes fd so that the peer sees a reset rather than an orderly close. */
void close_with_reset(int fd);

/* A certificate authority, certificates and keys written into dir. */
struct test_certificates {
    std::string dir;
    std::string ca;        /* trusted test CA (PEM) */
    std::string good_cert; /* for localhost and 127.0.0.1, by ca */
    std::string good_key;
    std::string self_cert; /* self-signed for localhost and 127.0.0.1 */
    std::string self_key;
    std::string stranger_cert; /* for localhost and 127.0.0.1, by an unknown CA */
    std::string stranger_key;
    std::string other_name_cert; /* for other.example only, by ca */
    std::string other_name_key;
    std::string expired_cert; /* for localhost and 127.0.0.1, by ca, expired */
    std::string expired_key;
};
/* Makes them with the openssl command; false when a command failed. */
bool make_test_certificates(const std::string &dir, test_certificates *out);

/* An openssl s_server answering with its status page (-www) on 127.0.0.1.
 * start() returns once the port accepts connections. */
struct tls_test_server {
    pid_t pid;
    int32_t port;
    tls_test_server();
    ~tls_test_server();
    tls_test_server(const tls_test_server &) = delete;
    tls_test_server &operator=(const tls_test_server &) = delete;
    /* extra: further s_server options (a protocol version, ciphers). */
    bool start(const std::string &cert, const std::string &key,
               const std::vector<std::string> &extra = {});
    /* Ends the server at once (SIGKILL): its sockets close without a TLS
     * close notice. */
    void kill_now();
};

#endif
