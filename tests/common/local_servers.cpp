/*
 * Starting and stopping the loopback servers of local_servers.h.
 *
 * Children are made with fork + exec; between the two only async-signal-safe
 * calls run (dup2, prctl, execvp, _exit). Readiness is learnt, not slept on:
 * the scripted server prints its port once it listens, and nginx is polled
 * with connects until it accepts or exits. nginx cannot report a port it
 * picked itself, so it gets one that was free a moment ago; when another
 * process took that port meanwhile nginx exits and the start is retried on a
 * fresh port.
 *
 * This file uses no test framework, so that benchmark programs can build it
 * into themselves as well.
 */
#include "tests/common/local_servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const int START_TIMEOUT_MS = 15000;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

/* The program's path: PATH first, then the system directories that an
 * ordinary user's PATH often lacks (nginx lives in /usr/sbin). */
std::string find_program(const std::string &name) {
    const char *env = getenv("PATH");
    std::string dirs = std::string(env ? env : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

/* Reaps pid if it has exited; true when it did. */
bool has_exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

bool write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string read_text(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

std::string nginx_conf(const std::string &prefix, const std::string &root, int32_t port) {
    /* master_process off: one process, started and killed by us, that never
     * changes user even when started by root. */
    std::string conf;
    conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    conf += "pid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/error.log warn;\n";
    conf += "events { worker_connections 256; }\n";
    conf += "http {\n  access_log off;\n";
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf += std::string("  ") + t + "_temp_path " + prefix + "/" + t + "_temp;\n";
    conf += "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    conf += "    server_name localhost;\n    root " + root + ";\n  }\n}\n";
    return conf;
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

} // namespace

bool loopback_port_accepts(int32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

pid_t spawn_test_server(const std::vector<std::string> &args, int stdout_fd, int stderr_fd) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(127);
    if (stdout_fd >= 0)
        dup2(stdout_fd, 1);
    if (stderr_fd >= 0)
        dup2(stderr_fd, 2);
    execvp(argv[0], argv.data());
    _exit(127);
}

std::string test_common_dir() {
    std::string here = __FILE__;
    size_t slash = here.rfind('/');
    return slash == std::string::npos ? std::string(".") : here.substr(0, slash);
}

int32_t pick_free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int32_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool local_server::start_scripted(const std::string &root, const std::string &log_path) {
    stop();
    int fds[2];
    if (pipe(fds) != 0) {
        error = "pipe failed";
        return false;
    }
    std::vector<std::string> args = {"python3", test_common_dir() + "/scripted_http_server.py",
                                     "--root", root};
    if (!log_path.empty()) {
        args.push_back("--log");
        args.push_back(log_path);
    }
    pid = spawn_test_server(args, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error = "fork failed";
        return false;
    }
    /* The first line of its output is "PORT <n>". */
    std::string line;
    int64_t deadline = now_ms() + START_TIMEOUT_MS;
    while (line.find('\n') == std::string::npos) {
        int64_t left = deadline - now_ms();
        pollfd p = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            break;
        char c[64];
        ssize_t n = read(fds[0], c, sizeof c);
        if (n <= 0)
            break;
        line.append(c, size_t(n));
    }
    close(fds[0]);
    if (sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0) {
        error = "scripted server did not report its port: '" + line + "'";
        stop();
        return false;
    }
    return true;
}

std::string varnishd_program() {
    std::string path = find_program("varnishd");
    return access(path.c_str(), X_OK) == 0 && path.find('/') != std::string::npos ? path : "";
}

bool local_server::start_varnish(const std::string &vcl_path, int32_t listen_port) {
    stop();
    std::string program = varnishd_program();
    if (program.empty()) {
        error = "varnishd is not installed";
        return false;
    }
    char pattern[] = "/tmp/vlm-varnish-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "mkdtemp failed";
        return false;
    }
    prefix = pattern;
    std::string log_path = prefix + "/varnishd.log";
    for (int attempt = 0; attempt < (listen_port > 0 ? 1 : 5); ++attempt) {
        int32_t candidate = listen_port > 0 ? listen_port : pick_free_port();
        if (candidate <= 0 || loopback_port_accepts(candidate)) {
            error = "port " + std::to_string(candidate) + " is taken";
            continue;
        }
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        /* -F: the manager stays in the foreground and ends its cache process
         * on SIGTERM. -j none: no change of user, also when run by root.
         * -l: a small shared-memory log (the default is 80 MiB). */
        std::vector<std::string> args = {program, "-F",
                                         "-j",    "none",
                                         "-n",    prefix + "/work",
                                         "-a",    "127.0.0.1:" + std::to_string(candidate),
                                         "-f",    vcl_path,
                                         "-s",    "malloc,64m",
                                         "-l",    "2m",
                                         "-p",    "thread_pools=1",
                                         "-p",    "thread_pool_min=10"};
        pid = spawn_test_server(args, log_fd, log_fd);
        if (log_fd >= 0)
            close(log_fd);
        if (pid < 0) {
            error = "fork failed";
            break;
        }
        /* It compiles the VCL with the C compiler before it listens. */
        int64_t deadline = now_ms() + 4 * START_TIMEOUT_MS;
        while (now_ms() < deadline) {
            if (loopback_port_accepts(candidate)) {
                port = candidate;
                return true;
            }
            if (has_exited(pid)) {
                pid = -1;
                break;
            }
            sleep_ms(20);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        error = "varnishd did not start: " + read_text(log_path);
    }
    stop();
    return false;
}

bool local_server::start_nginx(const std::string &document_root) {
    stop();
    char pattern[] = "/tmp/vlm-nginx-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = "mkdtemp failed";
        return false;
    }
    prefix = pattern;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int32_t candidate = pick_free_port();
        std::string conf_path = prefix + "/nginx.conf";
        if (candidate <= 0 ||
            !write_text(conf_path, nginx_conf(prefix, document_root, candidate))) {
            error = "cannot write nginx configuration";
            break;
        }
        std::vector<std::string> args = {
            find_program("nginx"), "-p", prefix + "/", "-c", conf_path, "-e",
            prefix + "/error.log"};
        pid = spawn_test_server(args, -1);
        if (pid < 0) {
            error = "fork failed";
            break;
        }
        int64_t deadline = now_ms() + START_TIMEOUT_MS;
        while (now_ms() < deadline) {
            if (loopback_port_accepts(candidate)) {
                port = candidate;
                return true;
            }
            if (has_exited(pid)) {
                pid = -1;
                break;
            }
            sleep_ms(10);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        error = "nginx did not start: " + read_text(prefix + "/error.log");
    }
    stop();
    return false;
}

void local_server::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int64_t deadline = now_ms() + 5000;
        while (!has_exited(pid)) {
            if (now_ms() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            sleep_ms(5);
        }
    }
    pid = -1;
    port = 0;
    remove_tree(prefix);
    prefix.clear();
}
