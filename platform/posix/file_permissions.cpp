/*
 * POSIX permission bits: lstat, so a link at the path lends nothing, and
 * only the 0777 bits of a regular file.
 */
#include "platform/file_permissions.h"

#include <sys/stat.h>

enum { ACCESS_BITS = 0777 };

int platform_get_file_mode(const char *path, int32_t *mode) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    *mode = int32_t(st.st_mode & ACCESS_BITS);
    return 1;
}

int platform_set_file_mode(const char *path, int32_t mode) {
    return chmod(path, mode_t(mode & ACCESS_BITS)) == 0 ? 1 : 0;
}
