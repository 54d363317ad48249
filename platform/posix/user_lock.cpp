/*
 * Per-user lock files (see user_lock.h for the guarantees).
 *
 * Every check is made on an open descriptor (fstat), never on a path that
 * could be swapped between the check and the use.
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

/* A directory fit to hold the lock: ours, not a symbolic link, writable by nobody else. */
static int open_private_directory(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool usable_runtime_directory(const char *path) {
    if (path == nullptr || path[0] != '/')
        return false;
    int fd = open_private_directory(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int platform_user_lock_directory(char *buffer, size_t size) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    int n;
    if (usable_runtime_directory(runtime))
        n = snprintf(buffer, size, "%s", runtime);
    else
        n = snprintf(buffer, size, "/tmp/vellmora-%lu", (unsigned long)geteuid());
    return n >= 0 && size_t(n) < size ? 1 : 0;
}

int platform_user_lock_take(const char *name, platform_lock_handle *handle) {
    *handle = PLATFORM_NO_LOCK;
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr)
        return 0;
    char directory[PATH_MAX];
    if (!platform_user_lock_directory(directory, sizeof directory))
        return 0;
    /* An existing entry is vetted by open_private_directory below. */
    mkdir(directory, 0700);
    int dir_fd = open_private_directory(directory);
    if (dir_fd < 0)
        return 0;
    int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dir_fd);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return 0;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd);
        return 0;
    }
    *handle = fd;
    return 1;
}

void platform_user_lock_release(platform_lock_handle handle) {
    if (handle == PLATFORM_NO_LOCK)
        return;
    /* Closing the only descriptor of the open file drops the flock. */
    close(handle);
}
