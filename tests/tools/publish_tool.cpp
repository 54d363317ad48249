/* The tool under test (publish_tool.h). */
#include "tests/tools/publish_tool.h"

std::string native_publish_tool() {
    return std::string(VELLMORA_BINARY_DIR) + "/bin/vellmora-publish";
}

#ifdef VELLMORA_PUBLISH_WINDOWS

bool publish_tool_is_windows() {
    return true;
}

namespace {

std::string wine_environment() {
    return "env WINEDEBUG=-all WINEPREFIX=" + shell_quoted(VELLMORA_WINDOWS_WINEPREFIX) + " ";
}

/*
 * A wine server kept for a minute past its last program, and the prefix's
 * system services started, once per test process, all on /dev/null: a
 * server or service started by a run of the tool would hold that run's
 * output pipe open, and every run would wait for it to end.
 */
void start_wine() {
    static bool started = false;
    if (started)
        return;
    started = true;
    run_shell(wine_environment() + shell_quoted(VELLMORA_WINESERVER) +
              " -p60 </dev/null >/dev/null 2>&1");
    run_shell(wine_environment() + shell_quoted(VELLMORA_WINE) +
              " cmd.exe /c exit </dev/null >/dev/null 2>&1");
}

} // namespace

std::string publish_tool_command() {
    start_wine();
    return wine_environment() + shell_quoted(VELLMORA_WINE) + " " +
           shell_quoted(VELLMORA_WINDOWS_PUBLISH);
}

#else

bool publish_tool_is_windows() {
    return false;
}

std::string publish_tool_command() {
    return shell_quoted(native_publish_tool());
}

#endif

/* Every occurrence of from in text replaced by to. */
static std::string replaced(const std::string &text, const std::string &from,
                            const std::string &to) {
    std::string out;
    size_t start = 0;
    for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size())
        out.append(text, start, at - start).append(to);
    return out.append(text, start, std::string::npos);
}

shell_result run_publish_tool(const std::string &arguments, int timeout_s) {
    if (!publish_tool_is_windows())
        return run_shell("timeout " + std::to_string(timeout_s) + " " + publish_tool_command() +
                         " " + arguments);
    /* The quoted absolute paths go as drive Z: paths, as a Windows user
     * gives them (wine finds nothing at the long "\\?\" form of a rooted "/tmp/..."
     * path to nothing); the tool's messages name them back as POSIX paths. */
    shell_result r = run_shell("timeout " + std::to_string(timeout_s) + " " +
                               publish_tool_command() + " " + replaced(arguments, "'/", "'Z:/"));
    r.output = replaced(replaced(r.output, "\r\n", "\n"), "Z:/", "/");
    return r;
}
