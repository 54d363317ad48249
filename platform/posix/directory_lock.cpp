/*
 * The game directory's lock file on POSIX (see directory_lock.h).
 *
 * The open never follows a link and never blocks: O_NOFOLLOW refuses a link
 * at the last component (ELOOP), O_NONBLOCK keeps a FIFO from holding the
 * open, and the entry is vetted with fstat on the open descriptor. A
 * non-regular entry that is not a directory is unlinked once and the file
 * made afresh; unlink removes a link itself, never its target.
 */
#include "platform/directory_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

enum { LOCK_FILE_MODE = 0644, OPEN_TRIES = 2 };

/* Opens path as a regular file, made when missing; -1 with errno set when
 * the entry is not one (EEXIST for a non-regular entry that was removed and
 * may be retried, EISDIR for a directory). */
static int open_regular(const char *path) {
    int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LOCK_FILE_MODE);
    if (fd < 0) {
        int error = errno;
        struct stat st;
        if (error == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && unlink(path) == 0)
            error = EEXIST;
        errno = error;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode))
        return fd;
    close(fd);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    /* A FIFO, socket or device in place of the lock file. */
    errno = unlink(path) == 0 ? EEXIST : errno;
    return -1;
}

int platform_directory_lock_take(const char *path, platform_lock_handle *handle, int *os_error) {
    *handle = PLATFORM_NO_LOCK;
    int fd = -1;
    for (int i = 0; i < OPEN_TRIES && fd < 0; i++) {
        fd = open_regular(path);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return PLATFORM_LOCK_NO_PLACE;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK)
            return PLATFORM_LOCK_BUSY;
        platform_set_error(os_error, error);
        return PLATFORM_LOCK_NO_PLACE;
    }
    *handle = fd;
    return PLATFORM_LOCK_TAKEN;
}

void platform_directory_lock_release(platform_lock_handle handle) {
    if (handle == PLATFORM_NO_LOCK)
        return;
    /* Closing the only descriptor of the open file drops the flock. */
    close(int(handle));
}
