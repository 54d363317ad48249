/*
 * POSIX elevation through pkexec (see admin_rights.h).
 *
 * pkexec's own failures are reported by its exit status: 126 when the user
 * dismissed the authentication or is not authorised, 127 when it could not
 * authenticate or start the program. Any other status is the elevated
 * program's own, which means the request was accepted.
 */
#include "platform/admin_rights.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum {
    SHELL_OUT_OF_RESOURCES = 0,
    SHELL_FILE_NOT_FOUND = 2,
    SHELL_PATH_NOT_FOUND = 3,
    SHELL_ACCESS_DENIED = 5,
    SHELL_OUT_OF_MEMORY = 8,
    SHELL_UNKNOWN = -1,
    SHELL_ACCEPTED = 42,
    MAX_PARAMETER_WORDS = 32,
    SHOW_WINDOW = 5, /* SW_SHOW: only passed on to the test seam here */
};

static platform_shell_execute_hook shell_hook = nullptr;
static void *shell_hook_user = nullptr;

void platform_set_shell_execute_hook(platform_shell_execute_hook hook, void *user) {
    shell_hook = hook;
    shell_hook_user = user;
}

int platform_is_admin() {
    return geteuid() == 0 ? 1 : 0;
}

static int error_to_shell_result(int error) {
    switch (error) {
    case ENOENT:
        return SHELL_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return SHELL_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return SHELL_ACCESS_DENIED;
    case ENOMEM:
        return SHELL_OUT_OF_MEMORY;
    case EAGAIN:
        return SHELL_OUT_OF_RESOURCES;
    default:
        return SHELL_UNKNOWN;
    }
}

static bool is_executable_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

/* Finds a bare program name on PATH as execvp would; 0 with errno when absent. */
static int search_path(const char *name, char *found, size_t size) {
    const char *path = getenv("PATH");
    if (path == nullptr || *path == '\0')
        path = "/usr/local/bin:/usr/bin:/bin";
    while (*path != '\0') {
        const char *end = strchr(path, ':');
        size_t length = end != nullptr ? size_t(end - path) : strlen(path);
        /* An empty PATH entry means the current directory. */
        const char *dir = length == 0 ? "." : path;
        int dir_length = length == 0 ? 1 : int(length);
        int n = snprintf(found, size, "%.*s/%s", dir_length, dir, name);
        if (n > 0 && size_t(n) < size && is_executable_file(found))
            return 1;
        path += length;
        if (*path == ':')
            path++;
    }
    errno = ENOENT;
    return 0;
}

/* The program's absolute, symbolic-link-free path; 0 with errno on failure. */
static int absolute_program_path(const char *program, char *resolved) {
    char candidate[PATH_MAX];
    if (program == nullptr || program[0] == '\0') {
        errno = ENOENT;
        return 0;
    }
    if (strchr(program, '/') == nullptr) {
        if (!search_path(program, candidate, sizeof candidate))
            return 0;
        program = candidate;
    }
    return realpath(program, resolved) != nullptr ? 1 : 0;
}

static int wait_for_child(pid_t child, int *status) {
    for (;;) {
        if (waitpid(child, status, 0) == child)
            return 1;
        if (errno != EINTR)
            return 0;
    }
}

int platform_run_elevated(const char *program, const char *parameters) {
    char resolved[PATH_MAX];
    if (!absolute_program_path(program, resolved))
        return error_to_shell_result(errno);
    if (shell_hook != nullptr) {
        char directory[PATH_MAX];
        if (getcwd(directory, sizeof directory) == nullptr)
            return SHELL_PATH_NOT_FOUND;
        intptr_t result =
            shell_hook(shell_hook_user, "runas", resolved, parameters != nullptr ? parameters : "",
                       directory, SHOW_WINDOW);
        return result > 32 ? SHELL_ACCEPTED : int(result);
    }

    /* The words of parameters, cut apart in a private copy. */
    size_t parameters_length = parameters != nullptr ? strlen(parameters) : 0;
    char *words = static_cast<char *>(malloc(parameters_length + 1));
    if (words == nullptr)
        return SHELL_OUT_OF_MEMORY;
    memcpy(words, parameters != nullptr ? parameters : "", parameters_length + 1);

    char *argv[3 + MAX_PARAMETER_WORDS + 1];
    int argc = 0;
    argv[argc++] = const_cast<char *>("pkexec");
    argv[argc++] = const_cast<char *>("--keep-cwd");
    argv[argc++] = resolved;
    char *p = words;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            *p++ = '\0';
        if (*p == '\0')
            break;
        if (argc == 3 + MAX_PARAMETER_WORDS) {
            free(words);
            return SHELL_UNKNOWN;
        }
        argv[argc++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
    }
    argv[argc] = nullptr;

    pid_t child;
    int spawn_error = posix_spawnp(&child, "pkexec", nullptr, nullptr, argv, environ);
    free(words);
    if (spawn_error != 0)
        return error_to_shell_result(spawn_error);
    int status = 0;
    if (!wait_for_child(child, &status) || !WIFEXITED(status))
        return SHELL_UNKNOWN;
    int code = WEXITSTATUS(status);
    if (code == 126 || code == 127)
        return SHELL_ACCESS_DENIED;
    return SHELL_ACCEPTED;
}
