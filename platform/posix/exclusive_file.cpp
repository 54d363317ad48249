/*
 * POSIX side of exclusive_file.h: O_EXCL | O_NOFOLLOW on creation, and
 * O_NOFOLLOW | O_NONBLOCK plus an fstat check on reading, so neither a link
 * nor a FIFO planted at the name is ever followed or waited on.
 */
#include "platform/exclusive_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

FILE *platform_create_exclusive(const char *path, int mode, int *os_error) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return nullptr;
    }
    if (fchmod(fd, mode_t(mode)) != 0) { /* the umask must not change what was asked */
        platform_set_error(os_error, errno);
        close(fd);
        unlink(path);
        return nullptr;
    }
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        platform_set_error(os_error, errno);
        close(fd);
        unlink(path);
    }
    return stream;
}

platform_open_result platform_open_regular(const char *path, FILE **stream, int64_t *size,
                                           int *os_error) {
    *stream = nullptr;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        /* ELOOP: the name itself is a symbolic link. */
        if (errno == ELOOP)
            return PLATFORM_OPEN_NOT_REGULAR;
        platform_set_error(os_error, errno);
        return PLATFORM_OPEN_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        platform_set_error(os_error, errno);
        close(fd);
        return PLATFORM_OPEN_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return PLATFORM_OPEN_NOT_REGULAR;
    }
    /* O_NONBLOCK stays set: it has no effect on reads of a regular file. */
    *stream = fdopen(fd, "rb");
    if (*stream == nullptr) {
        platform_set_error(os_error, errno);
        close(fd);
        return PLATFORM_OPEN_FAILED;
    }
    *size = int64_t(st.st_size);
    return PLATFORM_OPEN_REGULAR;
}

int platform_is_terminal(FILE *stream) {
    return isatty(fileno(stream));
}
