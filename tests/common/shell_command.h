/*
 * Runs a shell command line for the tests that drive whole programs (the
 * publisher, gzip, sha256sum) and keeps what it printed. POSIX only: the
 * command runs under /bin/sh with standard input from /dev/null, so a program
 * that would wait for input ends at once instead of hanging the test.
 */
#ifndef VELLMORA_TESTS_COMMON_SHELL_COMMAND_H
#define VELLMORA_TESTS_COMMON_SHELL_COMMAND_H

#include <string>

struct shell_result {
    int status;         /* exit status, or -1 when the command did not exit normally */
    std::string output; /* standard output and standard error together */
};

/* s quoted for /bin/sh: one word whatever it holds. */
std::string shell_quoted(const std::string &s);
shell_result run_shell(const std::string &command);

#endif
