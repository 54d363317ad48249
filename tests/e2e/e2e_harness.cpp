/*
 * The end-to-end harness (see e2e_harness.h). Children are made with fork and
 * exec; between the two only async-signal-safe calls run. Servers get
 * SIGTERM when the test process dies (PR_SET_PDEATHSIG), so a crashed test
 * leaves nothing listening on the fixed port.
 *
 * Windows switch: a build made with VELLMORA_E2E_WINDOWS runs the Windows
 * launchers of a cross build under wine64 (the servers stay on the Linux side
 * of loopback) and publishes a Windows stand-in game. There the launcher
 * starts the game as a new process and ends first, so each launcher runs
 * under job_runner.exe, which ends when the last process it started has;
 * the console writes CR LF line ends, which the harness turns into LF
 * before the texts are compared.
 */
#include "tests/e2e/e2e_harness.h"
#include "tests/common/local_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <zlib.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "manifest/file_manifest.h"

const int e2e_port = VELLMORA_TEST_SERVER_PORT;

namespace {

void sleep_ms(int ms) {
    timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool port_accepts() {
    return loopback_port_accepts(e2e_port);
}

std::vector<char *> argv_of(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

/* Runs a command to its end; returns its exit status and fills output. */
int run_command(const std::vector<std::string> &args, std::string &output) {
    std::string command;
    for (const std::string &a : args) {
        command += "'";
        for (char c : a)
            command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "' ";
    }
    FILE *p = popen((command + "2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        output.append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

port_lock::port_lock() {
    std::string path = "/tmp/vellmora-e2e-port-" + std::to_string(e2e_port) + ".lock";
    /* Read-only is enough for flock, and lets every user share one lock file. */
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666); /* meaningful only for its creator; others may fail */
        flock(fd, LOCK_EX);
    }
}

port_lock::~port_lock() {
    if (fd >= 0)
        close(fd);
}

/* Waits until the port accepts or the child exits. */
static bool wait_until_listening(pid_t pid, std::string &error) {
    for (int i = 0; i < 300; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            error =
                "server exited before it listened (port " + std::to_string(e2e_port) + " taken?)";
            return false;
        }
        if (port_accepts())
            return true;
        sleep_ms(50);
    }
    error = "server did not listen within 15 s";
    return false;
}

bool e2e_server::start_nginx(const std::string &docroot, const std::string &private_dir,
                             const std::string &tls_cert, const std::string &tls_key) {
    dir = private_dir;
    kind = "nginx";
    if (port_accepts()) {
        error = "port " + std::to_string(e2e_port) + " is already in use";
        return false;
    }
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    conf += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n";
    conf += "events { worker_connections 64; }\nhttp {\n";
    conf += "  log_format e2e '$request';\n  access_log " + dir + "/requests.log e2e;\n";
    conf += std::string("  log_format conn '$connection ") +
            (tls_cert.empty() ? "." : "$ssl_session_reused") + " $request';\n";
    conf += "  access_log " + dir + "/connections.log conn;\n";
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf += std::string("  ") + t + "_temp_path " + dir + "/" + t + "_temp;\n";
    conf += "  default_type application/octet-stream;\n" + nginx_http_extra;
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(e2e_port) +
            (tls_cert.empty() ? "" : " ssl") + ";\n";
    if (!tls_cert.empty())
        conf += "    ssl_certificate " + tls_cert + ";\n    ssl_certificate_key " + tls_key + ";\n";
    conf += "    root " + docroot + ";\n  }\n}\n";
    write_file(dir + "/nginx.conf", conf);
    const char *nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    pid = spawn_test_server({nginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
                            -1);
    if (pid < 0 || !wait_until_listening(pid, error)) {
        error += ": " + read_file(dir + "/error.log");
        pid = -1;
        return false;
    }
    return true;
}

bool e2e_server::start_scripted(const std::string &docroot, const std::string &private_dir) {
    dir = private_dir;
    kind = "scripted";
    if (port_accepts()) {
        error = "port " + std::to_string(e2e_port) + " is already in use";
        return false;
    }
    write_file(dir + "/requests.log", "");
    int server_out = open((dir + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string script = std::string(VELLMORA_SOURCE_DIR) + "/tests/e2e/e2e_server.py";
    pid = spawn_test_server({"python3", script, "--port", std::to_string(e2e_port), "--root",
                             docroot, "--log", dir + "/requests.log", "--rules", dir + "/rules"},
                            server_out);
    close(server_out);
    if (pid < 0 || !wait_until_listening(pid, error)) {
        pid = -1;
        return false;
    }
    return true;
}

void e2e_server::stop() {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (wait_for(pid, 5) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::vector<std::string> e2e_server::requests() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir + "/requests.log");
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void e2e_server::set_rules(const std::string &rules) const {
    write_file(dir + "/rules", rules);
}

int wait_for(pid_t pid, int timeout_s) {
    for (int i = 0; i < timeout_s * 50; i++) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        sleep_ms(20);
    }
    return -1;
}

#ifdef VELLMORA_E2E_WINDOWS
/* A wine server kept for a minute past its last program, started once per
 * test process: a cold wine prefix takes seconds to start each program. */
static void keep_wine_server() {
    static bool started = false;
    if (started)
        return;
    started = true;
    std::string prefix = std::string("WINEPREFIX=") + VELLMORA_E2E_WINEPREFIX;
    char *envp[] = {const_cast<char *>(prefix.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        /* The server outlives this test by a minute: it must not hold the
         * test's output open, or ctest, which reads that output to its end,
         * waits the minute out after every test. */
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2)
                close(null_fd);
        }
        /* It detaches and returns at once (also when one already runs). */
        execle(VELLMORA_E2E_WINESERVER, VELLMORA_E2E_WINESERVER, "-p60", (char *)nullptr, envp);
        _exit(127);
    }
    if (pid > 0 && wait_for(pid, 60) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

/* The Windows console's CR LF line ends, as LF. */
static std::string lf_lines(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}
#endif

/* The launchers of this test process keep their single-instance lock in a
 * private directory of their own, so a launcher that the user runs meanwhile
 * (or another test program) never turns them away as "already running". */
static const std::string &launcher_lock_dir() {
    static temp_dir dir;
    return dir.path;
}

static pid_t spawn_launcher(const std::string &program, const std::string &game_dir,
                            const std::vector<std::string> &arguments,
                            const std::string &stdin_path, const std::string &out_path,
                            const std::string &err_path,
                            const std::vector<std::string> &environment) {
    std::vector<std::string> args = {program};
#ifdef VELLMORA_E2E_WINDOWS
    /* wine64 job_runner.exe PROGRAM...: the run ends with the game's end. */
    keep_wine_server();
    args.insert(args.begin(), {VELLMORA_E2E_WINE, VELLMORA_E2E_JOB_RUNNER});
#endif
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = argv_of(args);
    /* The environment is built before fork: the child only execs. */
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &add : environment)
            replaced |= entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
#ifdef VELLMORA_E2E_WINDOWS
    env.push_back(std::string("WINEPREFIX=") + VELLMORA_E2E_WINEPREFIX);
    env.push_back("WINEDEBUG=-all");
#endif
    bool own_lock_dir = false;
    for (const std::string &add : environment)
        own_lock_dir |= add.rfind("XDG_RUNTIME_DIR=", 0) == 0;
    if (!own_lock_dir)
        env.push_back("XDG_RUNTIME_DIR=" + launcher_lock_dir());
    std::vector<char *> envp = argv_of(env);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(game_dir.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

static launcher_run run_program(const std::string &program, const std::string &game_dir,
                                const std::vector<std::string> &arguments,
                                const std::string &stdin_text,
                                const std::vector<std::string> &environment, int timeout_s) {
    temp_dir io;
    write_file(io.file("stdin"), stdin_text);
    launcher_run result;
    pid_t pid = spawn_launcher(program, game_dir, arguments, io.file("stdin"), io.file("stdout"),
                               io.file("stderr"), environment);
    int status = wait_for(pid, timeout_s);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "launcher did not end within " << timeout_s << " s";
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
#ifdef VELLMORA_E2E_WINDOWS
    result.output = lf_lines(read_file(io.file("stdout")));
    result.errors = lf_lines(read_file(io.file("stderr")));
#else
    result.output = read_file(io.file("stdout"));
    result.errors = read_file(io.file("stderr"));
#endif
    return result;
}

launcher_run run_launcher(const std::string &game_dir, const std::vector<std::string> &arguments,
                          const std::string &stdin_text,
                          const std::vector<std::string> &environment, int timeout_s) {
    return run_program(VELLMORA_E2E_LAUNCHER, game_dir, arguments, stdin_text, environment,
                       timeout_s);
}

launcher_run run_launcher_program(const std::string &program, const std::string &game_dir,
                                  const std::vector<std::string> &arguments,
                                  const std::string &stdin_text, int timeout_s) {
    return run_program(program, game_dir, arguments, stdin_text, {}, timeout_s);
}

launcher_run run_program_in(const std::string &program, const std::string &dir,
                            const std::vector<std::string> &arguments,
                            const std::vector<std::string> &environment, int timeout_s) {
    return run_program(program, dir, arguments, "", environment, timeout_s);
}

pid_t start_program_in(const std::string &program, const std::string &dir,
                       const std::vector<std::string> &arguments, const std::string &output_path,
                       const std::vector<std::string> &environment) {
    write_file(output_path + ".stdin", "");
    return spawn_launcher(program, dir, arguments, output_path + ".stdin", output_path,
                          output_path + ".err", environment);
}

pid_t start_launcher(const std::string &game_dir, const std::string &output_path) {
    write_file(output_path + ".stdin", "\n\n\n");
    return spawn_launcher(VELLMORA_E2E_LAUNCHER, game_dir, {}, output_path + ".stdin", output_path,
                          output_path + ".err", {});
}

void make_game_build(const std::string &dir, const std::string &version,
                     const std::map<std::string, std::string> &data) {
#ifdef VELLMORA_E2E_WINDOWS
    /* The stand-in reads its version from a trailer after the image. */
    write_file(dir + "/vellmora.exe", read_file(VELLMORA_E2E_WINDOWS_GAME) +
                                          "\nVELLMORA-STAND-IN-VERSION=" + version + "\n");
#else
    /* Over 100 bytes, so the launcher takes it for a program. */
    write_file(dir + "/vellmora.exe",
               "#!/bin/sh\n# Vellmora sample game for the end-to-end tests; it only says hello.\n"
               "echo \"Vellmora " +
                   version + " started.\"\n");
#endif
    chmod((dir + "/vellmora.exe").c_str(), 0755);
    for (const auto &d : data)
        write_file(dir + "/" + d.first, d.second);
}

std::string publish_game(const std::string &source, const std::string &docroot,
                         const std::vector<std::string> &options) {
    std::string output;
    std::vector<std::string> args = {VELLMORA_PUBLISH, "--root-path", "/vellmora", "--list-name",
                                     "update_list.gz"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source);
    args.push_back(docroot);
    int status = run_command(args, output);
    EXPECT_EQ(status, 0) << output;
    return output;
}

void remove_by_hash_objects(const std::string &docroot) {
    std::string output;
    EXPECT_EQ(run_command({"rm", "-rf", docroot + "/vellmora/by-hash"}, output), 0) << output;
}

std::string by_hash_request(const std::string &sha256_hex) {
    return "GET /vellmora/by-hash/" + sha256_hex + " HTTP/1.1";
}

void make_fresh_game_dir(const std::string &dir) {
    write_file(dir + "/update_manifest.lst", "");
}

std::map<std::string, std::string> records_of_text(const std::string &text) {
    std::map<std::string, std::string> out;
    size_t start = 0, end;
    while (start < text.size()) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size(); /* a last line without its line feed */
        kvu_file_manifest_entry *r = nullptr;
        if (parse_manifest_line(text.substr(start, end - start).c_str(), "e2e", &r) && r) {
            out[r->file_name] = std::string(r->hash) + " " + std::to_string(r->size);
            kvu_free_manifest_entry(r);
        }
        start = end + 1;
    }
    return out;
}

std::string published_list(const std::string &docroot) {
    std::string text;
    EXPECT_EQ(run_command({"gzip", "-dc", docroot + "/vellmora/update_list.gz"}, text), 0);
    return text;
}

std::map<std::string, std::string> installed_manifest(const std::string &game_dir) {
    std::map<std::string, std::string> out;
    kvu_file_manifest manifest;
    if (manifest.read_file((game_dir + "/update_manifest.lst").c_str()) < 0) {
        out["<unreadable>"] = read_file(game_dir + "/update_manifest.lst");
        return out;
    }
    for (kvu_file_manifest_entry *e = manifest.entries; e != nullptr; e = e->next)
        out[e->file_name] = std::string(e->hash) + " " + std::to_string(e->size);
    return out;
}

std::string gzip_text(const std::string &text) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
