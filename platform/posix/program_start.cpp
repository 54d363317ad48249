/*
 * POSIX program start: execv keeps the process id, so the game "replaces"
 * the launcher exactly and its exit status becomes the process's.
 */
#include "platform/program_start.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

int platform_exec_replace(const char *path, char *const argv[], int *error) {
    int r = execv(path, argv);
    *error = errno;
    return r;
}

int platform_make_owner_executable(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if ((st.st_mode & S_IXUSR) != 0)
        return 1;
    if (st.st_uid != geteuid())
        return 0;
    return chmod(path, (st.st_mode & 07777) | S_IXUSR) == 0 ? 1 : 0;
}
