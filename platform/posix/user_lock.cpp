/*
 * Per-user lock files (see user_lock.h for the guarantees).
 *
 * Every check is made on an open descriptor (fstat), never on a path that
 * could be swapped between the check and the use; each directory of the
 * $HOME place is opened relative to the one before it, without following a
 * link.
 */
#include "platform/user_lock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PRIVATE_MODE = 0700 };

/* True when fd is a directory fit to hold the lock: ours, writable by nobody else. */
static bool is_private_directory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* Opens name under dir_fd (AT_FDCWD for a plain path) as a private
 * directory, making it with mode 0700 when create is set and it is missing;
 * -1 when it is not fit. */
static int open_private_directory_at(int dir_fd, const char *name, bool create) {
    if (create)
        mkdirat(dir_fd, name, PRIVATE_MODE); /* an existing entry is vetted below */
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!is_private_directory(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* $HOME/.cache/vellmora-locks; .cache need only be ours and not writable by
 * others, like the lock directory itself. */
static int open_home_directory(const char *home) {
    if (home == nullptr || home[0] != '/')
        return -1;
    int home_fd = open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_fd < 0)
        return -1;
    int cache_fd = open_private_directory_at(home_fd, ".cache", true);
    close(home_fd);
    if (cache_fd < 0)
        return -1;
    int fd = open_private_directory_at(cache_fd, "vellmora-locks", true);
    close(cache_fd);
    return fd;
}

/* Opens the first usable lock directory and writes its path into buffer;
 * -1 when none is usable or its path does not fit. */
static int open_lock_directory(char *buffer, size_t size) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        int fd = open_private_directory_at(AT_FDCWD, runtime, false);
        if (fd >= 0) {
            int n = snprintf(buffer, size, "%s", runtime);
            if (n >= 0 && size_t(n) < size)
                return fd;
            close(fd);
            return -1;
        }
    }
    const char *home = getenv("HOME");
    int fd = open_home_directory(home);
    int n;
    if (fd >= 0) {
        n = snprintf(buffer, size, "%s/.cache/vellmora-locks", home);
    } else {
        char tmp[64];
        snprintf(tmp, sizeof tmp, "/tmp/vellmora-%lu", (unsigned long)geteuid());
        fd = open_private_directory_at(AT_FDCWD, tmp, true);
        n = snprintf(buffer, size, "%s", tmp);
    }
    if (fd >= 0 && n >= 0 && size_t(n) < size)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

int platform_user_lock_directory(char *buffer, size_t size) {
    int fd = open_lock_directory(buffer, size);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

int platform_user_lock_take(const char *name, platform_lock_handle *handle) {
    *handle = PLATFORM_NO_LOCK;
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr)
        return PLATFORM_LOCK_NO_PLACE;
    char directory[PATH_MAX];
    int dir_fd = open_lock_directory(directory, sizeof directory);
    if (dir_fd < 0)
        return PLATFORM_LOCK_NO_PLACE;
    int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    close(dir_fd);
    if (fd < 0)
        return PLATFORM_LOCK_NO_PLACE;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return PLATFORM_LOCK_NO_PLACE;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? PLATFORM_LOCK_BUSY : PLATFORM_LOCK_NO_PLACE;
    }
    *handle = fd;
    return PLATFORM_LOCK_TAKEN;
}

void platform_user_lock_release(platform_lock_handle handle) {
    if (handle == PLATFORM_NO_LOCK)
        return;
    /* Closing the only descriptor of the open file drops the flock. */
    close(int(handle));
}
