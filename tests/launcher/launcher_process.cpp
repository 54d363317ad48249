/*
 * Runs a child with pipes for its input and output, and gives a test its own place for the process
 * locks. After start(), both read_until() and wait() gather output through read_some() into one
 * growing string, so text read early is still found later. wait() reaps the child and forgets its
 * pid, which leaves the destructor nothing to kill.
 */
#include "tests/launcher/launcher_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

/* Guards against a hung child; far above any wait the launcher makes on its own. */
enum { HANG_GUARD_MS = 30000 };

std::string launcher_program_path() {
    return std::string(VELLMORA_BINARY_DIR) + "/bin/vellmora-launcher";
}

launcher_process::~launcher_process() {
    if (in_fd >= 0)
        close(in_fd);
    // The test matters: kill with a pid of -1 would signal every process the user may reach.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0)
        close(out_fd);
}

bool launcher_process::start(const std::vector<std::string> &argv, const std::string &cwd) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of later children, where a stray write end would hold
    // back end of file; dup2 clears the flag on 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, reading the output would never reach its end.
    close(out[1]);
    in_fd = in[1];
    out_fd = out[0];
    /* A child that ends early must not kill the test with SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);
    return pid > 0;
}

int launcher_process::read_some(int timeout_ms) {
    struct pollfd p = {out_fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return -1;
    char buffer[4096];
    ssize_t n = read(out_fd, buffer, sizeof buffer);
    if (n <= 0)
        return 0;
    output.append(buffer, size_t(n));
    return 1;
}

bool launcher_process::read_until(const std::string &text) {
    while (output.find(text) == std::string::npos) {
        if (read_some(HANG_GUARD_MS) != 1)
            return false;
    }
    return true;
}

void launcher_process::send(const std::string &bytes) {
    if (in_fd >= 0)
        (void)!write(in_fd, bytes.data(), bytes.size());
}

void launcher_process::close_input() {
    if (in_fd >= 0)
        close(in_fd);
    in_fd = -1;
}

int launcher_process::wait() {
    int r;
    // Draining comes before waitpid, as a child blocked on a full pipe would never exit.
    while ((r = read_some(HANG_GUARD_MS)) == 1) {
    }
    if (r < 0) /* hung: end it so that the test fails instead of waiting forever */
        kill(pid, SIGKILL);
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid = -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

private_lock_directory::private_lock_directory() {
    const char *old = getenv("XDG_RUNTIME_DIR");
    had_saved = old != nullptr;
    saved = old != nullptr ? old : "";
    chmod(runtime.path.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    char cwd[4096];
    saved_cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(runtime.path.c_str()) != 0)
        ADD_FAILURE() << "cannot enter " << runtime.path;
}

private_lock_directory::~private_lock_directory() {
    if (chdir(saved_cwd.c_str()) != 0)
        ADD_FAILURE() << "cannot return to " << saved_cwd;
    // An unset variable and an empty one are told apart, so each is restored as it was.
    if (had_saved)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}
