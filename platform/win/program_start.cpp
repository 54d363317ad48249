/*
 * Windows program start through the C run time's _wexecv.
 *
 * Windows cannot replace a process: _wexecv creates the program as a new
 * process (same console, environment and current directory) and, once it
 * exists, ends the caller with exit status 0 without running exit handlers
 * and without waiting for it. Only a failed start returns here.
 *
 * _wexecv joins the arguments with spaces and quotes nothing, so each one is
 * quoted first (platform/command_line.h): a game path holding a blank stays
 * one argument. The path and the arguments are UTF-8 and reach the system
 * as UTF-16 (wide_name.h). The console's output code page is given back
 * before the start, as exit handlers will not run; a failed start takes it
 * again. Nothing on Windows needs an execute permission bit.
 */
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <process.h>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/console_output.h"
#include "platform/program_start.h"
#include "platform/win/wide_name.h"

enum { MAX_START_ARGUMENTS = 64 };

/* The quoted form of argument as UTF-16; false when it cannot be made. */
static bool quoted_wide(const char *argument, std::wstring *out) {
    size_t length = platform_quote_argument(argument, nullptr, 0);
    std::string quoted(length + 1, '\0');
    platform_quote_argument(argument, &quoted[0], length + 1);
    quoted.resize(length);
    return platform_wide_text(quoted.c_str(), out);
}

int platform_exec_replace(const char *path, char *const argv[], int *error) {
    std::vector<std::wstring> arguments;
    std::wstring wide_path;
    if (!platform_wide_text(path, &wide_path)) {
        *error = EINVAL;
        return -1;
    }
    for (int count = 0; argv[count] != nullptr; ++count) {
        if (count == MAX_START_ARGUMENTS) {
            *error = E2BIG;
            return -1;
        }
        arguments.emplace_back();
        if (!quoted_wide(argv[count], &arguments.back())) {
            *error = EINVAL;
            return -1;
        }
    }
    std::vector<const wchar_t *> pointers;
    for (const std::wstring &a : arguments)
        pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    platform_console_output_end();
    int result = int(_wexecv(wide_path.c_str(), pointers.data()));
    /* Reached only when the start failed. */
    *error = errno;
    platform_console_output_begin();
    return result;
}

int platform_make_owner_executable(const char *path) {
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return 0;
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 0;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
}
