/*
 * Quotes words for the shell and runs commands through popen, reading output to its end before
 * pclose yields the status.
 */
#include "tests/common/shell_command.h"

#include <cstdio>
#include <sys/wait.h>

std::string shell_quoted(const std::string &s) {
    std::string out = "'";
    // Each quote closes, escapes, reopens: it's becomes 'it'\''s'.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

shell_result run_shell(const std::string &command) {
    shell_result r{-1, ""};
    // The parentheses make both redirections cover all of "a; b".
    FILE *p = popen(("(" + command + ") 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        r.output.append(buffer, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
