/*
 * Runs a built program (normally build/bin/vellmora-launcher) as a child
 * process in a chosen directory, with pipes on its standard input and
 * output, so that tests can answer its waits for return and read what it
 * printed. The child inherits the test's environment.
 */
#ifndef VELLMORA_TESTS_LAUNCHER_LAUNCHER_PROCESS_H
#define VELLMORA_TESTS_LAUNCHER_LAUNCHER_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/common/test_util.h"

/* Path of the launcher program in the build tree. */
std::string launcher_program_path();

struct launcher_process {
    pid_t pid = -1;
    std::string output; /* everything read from its standard output so far */

    launcher_process() = default;
    launcher_process(const launcher_process &) = delete;
    launcher_process &operator=(const launcher_process &) = delete;
    /* Kills a child that is still running. */
    ~launcher_process();

    /* Starts argv[0] with argv in directory cwd; false when it could not start. */
    bool start(const std::vector<std::string> &argv, const std::string &cwd);
    /* Reads output until it contains text; false at end of output or after a long hang guard. */
    bool read_until(const std::string &text);
    /* Writes bytes to its standard input. */
    void send(const std::string &bytes);
    /* Closes its standard input (end of file). */
    void close_input();
    /* Reads the rest of the output and returns the exit status (128 + signal when killed). */
    int wait();

  private:
    int in_fd = -1;
    int out_fd = -1;
    /* 1 when bytes were read, 0 at end of output, -1 after the hang guard. */
    int read_some(int timeout_ms);
};

/*
 * Points XDG_RUNTIME_DIR at a fresh private directory for its lifetime, and
 * makes that directory the current one too (the game directory's lock file
 * lives in the current directory), so that the process lock of this test
 * (and of the programs it starts) is apart from every other test running at
 * the same time.
 */
struct private_lock_directory {
    temp_dir runtime;
    std::string saved;
    bool had_saved;
    std::string saved_cwd;
    private_lock_directory();
    ~private_lock_directory();
};

#endif
