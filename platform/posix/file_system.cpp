/*
 * POSIX file-system calls. Creation of the launcher's own files goes through
 * lstat + unlink + open(O_CREAT | O_EXCL | O_NOFOLLOW): the exclusive create
 * never follows a link, so a link planted between the unlink and the open
 * makes the call fail rather than redirect the write.
 */
#include "platform/file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

enum {
    NEW_FILE_MODE = 0666, /* narrowed by the umask, as fopen() does */
    CREATE_ATTEMPTS = 3,  /* a racing writer may put an entry back between unlink and open */
};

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

int platform_remove_file(const char *path, int *os_error) {
    if (unlink(path) == 0)
        return 1;
    platform_set_error(os_error, errno);
    return 0;
}

static platform_entry_kind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return PLATFORM_ENTRY_REGULAR;
    if (S_ISDIR(mode))
        return PLATFORM_ENTRY_DIRECTORY;
    if (S_ISLNK(mode))
        return PLATFORM_ENTRY_LINK;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return PLATFORM_ENTRY_DEVICE;
    return PLATFORM_ENTRY_OTHER;
}

platform_entry_kind platform_lstat_kind(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PLATFORM_ENTRY_MISSING : PLATFORM_ENTRY_OTHER;
    return kind_of(st.st_mode);
}

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

int platform_path_has_link(const char *base, const char *relative) {
    std::string path = base != nullptr && base[0] != '\0' ? std::string(base) + "/" : "";
    const char *p = relative;
    while (*p != '\0') {
        while (is_separator(*p))
            p++;
        const char *start = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        if (p == start)
            break;
        path.append(start, size_t(p - start));
        platform_entry_kind kind = platform_lstat_kind(path.c_str());
        if (kind == PLATFORM_ENTRY_LINK)
            return 1;
        if (kind == PLATFORM_ENTRY_MISSING)
            return 0;
        path.append("/");
    }
    return 0;
}

/* Opens a character device as it is: it is the caller's chosen sink, not a planted entry. */
static int open_device(const char *path) {
    return open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
}

/* Clears the way for an exclusive create; -1 = fail (errno), 0 = cleared, 1 = device. */
static int clear_entry(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (S_ISCHR(st.st_mode))
        return 1;
    if (S_ISBLK(st.st_mode)) {
        /* Writing a disk is never what an update file means; removing the node is not ours. */
        errno = EINVAL;
        return -1;
    }
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

static int create_new_descriptor(const char *path) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; attempt++) {
        int cleared = clear_entry(path);
        if (cleared < 0)
            return -1;
        if (cleared == 1)
            return open_device(path);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NEW_FILE_MODE);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

FILE *platform_create_new_stream(const char *path, int *os_error) {
    int fd = create_new_descriptor(path);
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return nullptr;
    }
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        platform_set_error(os_error, errno);
        close(fd);
    }
    return stream;
}

int platform_create_new_file(const char *path, int *os_error) {
    FILE *stream = platform_create_new_stream(path, os_error);
    if (stream == nullptr)
        return 0;
    if (fclose(stream) != 0) {
        platform_set_error(os_error, errno);
        return 0;
    }
    return 1;
}

/* errno for an entry that is there but is not a regular file. */
static int not_regular_error(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

FILE *platform_open_regular_stream(const char *path, int *os_error) {
    struct stat st;
    /* The status first, so that a FIFO or device is never even opened. */
    if (stat(path, &st) != 0) {
        platform_set_error(os_error, errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        platform_set_error(os_error, not_regular_error(st.st_mode));
        return nullptr;
    }
    /* O_NONBLOCK: an entry swapped for a FIFO after the stat still cannot hold the open. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return nullptr;
    }
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = not_regular_error(st.st_mode);
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    FILE *stream = error == 0 ? fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        platform_set_error(os_error, error != 0 ? error : errno);
        close(fd);
    }
    return stream;
}
