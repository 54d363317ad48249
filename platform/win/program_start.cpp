/*
 * Windows program start through the C run time's _execv.
 *
 * Windows cannot replace a process: _execv creates the program as a new
 * process (same console, environment and current directory) and, once it
 * exists, ends the caller with exit status 0 without running exit handlers
 * and without waiting for it. Only a failed start returns here.
 *
 * _execv joins the arguments with spaces and quotes nothing, so each one is
 * quoted first (platform/command_line.h): a game path holding a blank stays
 * one argument. Nothing on Windows needs an execute permission bit.
 */
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <process.h>

#include "platform/command_line.h"
#include "platform/program_start.h"

enum { MAX_START_ARGUMENTS = 64 };

static char *quoted_copy(const char *argument) {
    size_t length = platform_quote_argument(argument, nullptr, 0);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy != nullptr)
        platform_quote_argument(argument, copy, length + 1);
    return copy;
}

int platform_exec_replace(const char *path, char *const argv[], int *error) {
    char *quoted[MAX_START_ARGUMENTS + 1];
    int count = 0;
    int ok = 1;
    for (; argv[count] != nullptr; ++count) {
        if (count == MAX_START_ARGUMENTS) {
            errno = E2BIG;
            ok = 0;
            break;
        }
        quoted[count] = quoted_copy(argv[count]);
        if (quoted[count] == nullptr) {
            errno = ENOMEM;
            ok = 0;
            break;
        }
    }
    int result = -1;
    if (ok) {
        quoted[count] = nullptr;
        result = int(_execv(path, quoted));
    }
    /* Reached only when the start failed. */
    *error = errno;
    for (int i = 0; i < count; ++i)
        free(quoted[i]);
    return result;
}

int platform_make_owner_executable(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 0;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
}
