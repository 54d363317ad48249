/*
 * Real HTTP peers for tests and benchmarks, on 127.0.0.1 only, each on a free
 * port, run as the current (ordinary) user and stopped when the object dies.
 *
 *   start_scripted(root, log)  tests/common/scripted_http_server.py: behaviour
 *                              chosen per path (see that script's top comment),
 *                              files from root, request heads appended to log;
 *   start_nginx(root)          nginx serving root as static files with
 *                              Content-Length, configured from a generated
 *                              file in a private prefix directory (pid, error
 *                              log and temp paths there), in the foreground;
 *   start_varnish(vcl, port)   the Varnish cache (varnishd) with a VCL file,
 *                              in the foreground, its working directory (-n)
 *                              in a private prefix directory, small memory
 *                              storage, no change of user.
 *
 * Each returns true once the server accepts connections; on false, `error`
 * says why. A child also gets SIGTERM when the process that started it dies,
 * so a crashed test leaves no server behind.
 */
#ifndef VELLMORA_TESTS_COMMON_LOCAL_SERVERS_H
#define VELLMORA_TESTS_COMMON_LOCAL_SERVERS_H

#include <cstdint>
#include <string>
#include <sys/types.h>

#include <vector>

/*
 * fork + exec of args (found on PATH) with stdout_fd, or the inherited
 * standard output when -1, as standard output, and stderr_fd likewise as
 * standard error. The child gets SIGTERM when the process that started it
 * dies. Returns the child's pid or -1.
 */
pid_t spawn_test_server(const std::vector<std::string> &args, int stdout_fd, int stderr_fd = -1);

/* The path of varnishd (PATH, then the system directories), or "" when it
 * is not installed. */
std::string varnishd_program();

/* True when something accepts a TCP connection on 127.0.0.1:port. */
bool loopback_port_accepts(int32_t port);

struct local_server {
    pid_t pid = -1;
    int32_t port = 0;
    std::string prefix; /* nginx's or varnishd's private directory, removed by stop() */
    std::string error;

    local_server() = default;
    ~local_server() { stop(); }
    local_server(const local_server &) = delete;
    local_server &operator=(const local_server &) = delete;

    bool start_scripted(const std::string &root, const std::string &log_path = "");
    bool start_nginx(const std::string &document_root);
    /* listen_port 0 picks a free port. */
    bool start_varnish(const std::string &vcl_path, int32_t listen_port = 0);
    /* Terminates the server (SIGTERM, then SIGKILL after 5 s) and reaps it. */
    void stop();
    bool running() const { return pid > 0; }
};

/* Directory of the test helper scripts (tests/common in the source tree). */
std::string test_common_dir();
/* A TCP port on 127.0.0.1 that was free a moment ago (bound to 0, then closed). */
int32_t pick_free_port();

#endif
