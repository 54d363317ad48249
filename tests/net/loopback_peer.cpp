#include "tests/net/loopback_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

ipv4_socket_address loopback_address() {
    ipv4_socket_address address;
    memset(&address, 0, sizeof(address));
    address.family = AF_INET;
    address.address = htonl(INADDR_LOOPBACK);
    return address;
}

// Returns a bound socket that isn't listening yet. sin_port stays 0 from the memset, so the kernel
// picks a free port and getsockname reads it back; *port is written only on success.
static int bind_loopback(int32_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(in);
    if (bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(in.sin_port);
    return fd;
}

// A negative backlog skips listen(), which leaves the port taken but refusing connections. Success
// shows in fd, not port, since port keeps its value when listen() fails.
loopback_listener::loopback_listener(int backlog) : fd(-1), port(0) {
    fd = bind_loopback(&port);
    if (fd >= 0 && backlog >= 0 && listen(fd, backlog) != 0) {
        close(fd);
        fd = -1;
    }
}

loopback_listener::~loopback_listener() {
    if (fd >= 0)
        close(fd);
}

// Gives -1 on timeout or error; otherwise the caller owns the returned descriptor.
int loopback_listener::accept_one(int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The timeout applies to each wait, not to the whole read. Timeout, end of stream or an error
// returns what has arrived so far. The result can also exceed want: with want 10 and 100 bytes
// waiting, one recv takes all 100.
std::string read_some(int fd, size_t want, int timeout_ms) {
    std::string got;
    char buffer[4096];
    while (got.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            break;
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

void close_with_reset(int fd) {
    // Linger switched on with zero seconds makes close() drop unsent data and send a reset, so the
    // peer sees a connection error instead of a normal end of stream.
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
}

static bool run(const std::string &command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

/* Key and certificate signing request for a subject with the given names. */
static bool make_request(const std::string &base, const std::string &cn) {
    // -nodes leaves the key without a passphrase, so openssl doesn't stop to ask for one.
    return run(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
        base + ".key' -out '" + base + ".csr' -subj '/CN=" + cn + "'");
}

static bool make_ca(const std::string &base, const std::string &cn) {
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
               "-keyout '" +
               base + ".key' -out '" + base + ".pem' -subj '/CN=" + cn +
               "' -addext 'basicConstraints=critical,CA:TRUE' "
               "-addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

/* days -1 makes a certificate that expired a day before it was issued. */
static bool sign(const std::string &base, const std::string &ca_base, const std::string &ext,
                 int days = 2) {
    // The extensions come from the ext file because the request carries no subjectAltName of its
    // own. The CA's .pem and .key must already exist.
    return run("openssl x509 -req -days " + std::to_string(days) + " -in '" + base + ".csr' -CA '" +
               ca_base + ".pem' -CAkey '" + ca_base + ".key' -CAcreateserial -out '" + base +
               ".pem' -extfile '" + ext + "'");
}

bool make_test_certificates(const std::string &dir, test_certificates *out) {
    const std::string local_ext = dir + "/local.ext";
    const std::string other_ext = dir + "/other.ext";
    FILE *f = fopen(local_ext.c_str(), "w");
    if (!f)
        return false;
    fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
          "extendedKeyUsage=serverAuth\n",
          f);
    fclose(f);
    f = fopen(other_ext.c_str(), "w");
    if (!f)
        return false;
    fputs("subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\n"
          "extendedKeyUsage=serverAuth\n",
          f);
    fclose(f);

    const std::string ca = dir + "/ca", stranger_ca = dir + "/stranger-ca";
    const std::string expired = dir + "/expired";
    const std::string good = dir + "/good", stranger = dir + "/stranger", other = dir + "/other",
                      self = dir + "/self";
    // Order matters: each sign() needs the request and the CA made before it, and && stops at the
    // first failure. For a client that trusts only ca and connects to localhost, good passes,
    // stranger has the wrong issuer, other the wrong name, expired the wrong dates, and self no CA
    // behind it.
    bool ok = make_ca(ca, "Vellmora Test CA") && make_ca(stranger_ca, "Stranger CA") &&
              make_request(good, "localhost") && sign(good, ca, local_ext) &&
              make_request(stranger, "localhost") && sign(stranger, stranger_ca, local_ext) &&
              make_request(other, "other.example") && sign(other, ca, other_ext) &&
              make_request(expired, "localhost") && sign(expired, ca, local_ext, -1) &&
              run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-days 2 -keyout '" +
                  self + ".key' -out '" + self +
                  ".pem' -subj '/CN=localhost' "
                  "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'");
    // The paths are filled in even when ok is false, so they prove nothing about the files; only
    // the return value does.
    out->dir = dir;
    out->ca = ca + ".pem";
    out->good_cert = good + ".pem";
    out->good_key = good + ".key";
    out->self_cert = self + ".pem";
    out->self_key = self + ".key";
    out->stranger_cert = stranger + ".pem";
    out->stranger_key = stranger + ".key";
    out->other_name_cert = other + ".pem";
    out->other_name_key = other + ".key";
    out->expired_cert = expired + ".pem";
    out->expired_key = expired + ".key";
    return ok;
}

tls_test_server::tls_test_server() : pid(-1), port(0) {}

tls_test_server::~tls_test_server() {
    kill_now();
}

/* The port s_server reports in its "ACCEPT 127.0.0.1:PORT" line, or 0. */
static int32_t reported_port(const std::string &log_path) {
    FILE *log = fopen(log_path.c_str(), "r");
    if (!log)
        return 0;
    char line[256];
    int port = 0;
    while (port == 0 && fgets(line, sizeof(line), log))
        if (sscanf(line, "ACCEPT 127.0.0.1:%d", &port) != 1)
            port = 0;
    fclose(log);
    return port;
}

bool tls_test_server::start(const std::string &cert, const std::string &key,
                            const std::vector<std::string> &extra) {
    /* Port 0: the server takes a free port itself and reports it once it
     * listens, so no other test can take the port in between. */
    char log_path[] = "/tmp/vlm-s_server-XXXXXX";
    int log_fd = mkstemp(log_path);
    if (log_fd < 0)
        return false;
    // pid is overwritten here, so a server started earlier has to be ended with kill_now() first.
    pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        std::vector<const char *> args = {"openssl",     "s_server",  "-accept",
                                          "127.0.0.1:0", "-cert",     cert.c_str(),
                                          "-key",        key.c_str(), "-www"};
        for (const std::string &a : extra)
            args.push_back(a.c_str());
        args.push_back(nullptr);
        execvp("openssl", const_cast<char *const *>(args.data()));
        // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the test process.
        _exit(127);
    }
    close(log_fd);
    port = 0;
    // 400 rounds of 25 ms give the server about ten seconds to report its port.
    for (int i = 0; pid > 0 && i < 400 && port == 0; ++i) {
        usleep(25 * 1000);
        port = reported_port(log_path);
        // A server that died early is reaped here; pid = -1 ends the loop and keeps kill_now()
        // from signalling a process id that may be reused.
        if (port == 0 && waitpid(pid, nullptr, WNOHANG) == pid)
            pid = -1;
    }
    // Only the name goes away; the server keeps writing to its open descriptors.
    unlink(log_path);
    // After a timeout pid is still set, so the destructor ends the silent server.
    return pid > 0 && port > 0;
}

void tls_test_server::kill_now() {
    if (pid <= 0)
        return;
    // SIGKILL can't be caught, so the blocking waitpid gets its child. Resetting pid makes a
    // repeated call, such as the destructor's, do nothing.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}
