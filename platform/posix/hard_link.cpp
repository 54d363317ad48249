/*
 * POSIX side of hard_link.h: link(2), which never follows a link at either
 * name on Linux, and lstat(2) of the directory.
 */
#include "platform/hard_link.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

platform_link_result platform_hard_link(const char *existing, const char *new_name, int *os_error) {
    if (link(existing, new_name) == 0)
        return PLATFORM_LINK_MADE;
    int error = errno;
    platform_set_error(os_error, error);
    /* EXDEV: another file system; EPERM: links refused (FAT, or the system's
     * protected_hardlinks rule); EMLINK: the file has too many names. */
    if (error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP ||
        error == EOPNOTSUPP || error == ENOSYS)
        return PLATFORM_LINK_NOT_POSSIBLE;
    return PLATFORM_LINK_FAILED;
}

int platform_directory_stamp(const char *path, platform_file_identity *stamp) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    stamp->device = uint64_t(st.st_dev);
    stamp->inode = uint64_t(st.st_ino);
    stamp->size = 0;
    stamp->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp->ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return 1;
}
