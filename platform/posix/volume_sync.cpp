/*
 * POSIX side of volume_sync.h: the device number identifies the file
 * system; syncfs(2) flushes it whole.
 */
#include "platform/volume_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

int64_t platform_volume_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? int64_t(st.st_dev) : -1;
}

int platform_sync_volume(const char *path, int *os_error) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return 0;
    }
    int ok = syncfs(fd) == 0;
    if (!ok)
        platform_set_error(os_error, errno);
    close(fd);
    return ok;
}
