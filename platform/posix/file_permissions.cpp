#include "platform/file_permissions.h"

#include <sys/stat.h>

int platform_get_file_mode(const char *path, int32_t *mode) {
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    *mode = int32_t(st.st_mode & 07777);
    return 1;
}

int platform_set_file_mode(const char *path, int32_t mode) {
    return chmod(path, mode_t(mode & 07777)) == 0 ? 1 : 0;
}
