#include "platform/file_system.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

platform_mkdir_result platform_make_directory(const char *path, int mode) {
    if (mkdir(path, mode_t(mode)) == 0)
        return PLATFORM_MKDIR_MADE;
    return errno == EEXIST ? PLATFORM_MKDIR_EXISTS : PLATFORM_MKDIR_FAILED;
}

int platform_file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

int64_t platform_file_size(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

int platform_remove_file(const char *path) {
    return unlink(path) == 0 ? 1 : 0;
}
