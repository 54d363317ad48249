/*
 * POSIX file-system calls. Creation of the launcher's own files goes through
 * lstat + unlink + open(O_CREAT | O_EXCL | O_NOFOLLOW): the exclusive create
 * never follows a link, so a link planted between the unlink and the open
 * makes the call fail rather than redirect the write. Reading opens with
 * O_NONBLOCK and checks the kind through the descriptor, so neither a FIFO
 * nor a device planted at the name is ever waited on.
 */
#include "platform/file_system.h"

#include <cerrno>
#include <fcntl.h>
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

/* The exclusive create comes first: the name is free in the common case,
 * and what stands there is looked at only when the create met it. */
static int create_new_descriptor(const char *path) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; attempt++) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NEW_FILE_MODE);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        int cleared = clear_entry(path);
        if (cleared < 0)
            return -1;
        if (cleared == 1)
            return open_device(path);
    }
    errno = EEXIST; /* something kept taking the name back */
    return -1;
}

/* The stream over fd, or null with fd closed and the error in *os_error. */
static FILE *stream_of(int fd, const char *mode, int *os_error) {
    FILE *stream = fdopen(fd, mode);
    if (stream == nullptr) {
        platform_set_error(os_error, errno);
        close(fd);
    }
    return stream;
}

FILE *platform_create_new_stream(const char *path, int *os_error) {
    int fd = create_new_descriptor(path);
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return nullptr;
    }
    return stream_of(fd, "wb", os_error);
}

FILE *platform_create_exclusive(const char *path, int mode, int *os_error) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return nullptr;
    }
    /* The umask must not change what was asked (a private key stays 0600). */
    if (fchmod(fd, mode_t(mode)) != 0) {
        platform_set_error(os_error, errno);
        close(fd);
        unlink(path);
        return nullptr;
    }
    FILE *stream = stream_of(fd, "wb", os_error);
    if (stream == nullptr)
        unlink(path);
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

enum { NOT_REGULAR = -2 };

/*
 * Opens path read-only and checks through the descriptor that it is a regular
 * file: the descriptor; NOT_REGULAR (errno set to the kind's error) for an
 * entry that is there but is something else; -1 (errno) on failure.
 * O_NONBLOCK keeps a FIFO swapped in at the name from holding the open; it
 * stays set, as it has no effect on reads of a regular file.
 */
static int open_regular_descriptor(const char *path, int flags, int64_t *size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0)
        return -1;
    struct stat st;
    int result = fd;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        result = -1;
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        result = NOT_REGULAR;
        error = not_regular_error(st.st_mode);
    }
    if (result < 0) {
        close(fd);
        errno = error;
        return result;
    }
    *size = int64_t(st.st_size);
    return fd;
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
    int64_t size = 0;
    int fd = open_regular_descriptor(path, 0, &size);
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return nullptr;
    }
    /* The launcher's streams read in the plain blocking mode. */
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        platform_set_error(os_error, errno);
        close(fd);
        return nullptr;
    }
    return stream_of(fd, "rb", os_error);
}

platform_open_result platform_open_regular(const char *path, FILE **stream, int64_t *size,
                                           int *os_error) {
    *stream = nullptr;
    int fd = open_regular_descriptor(path, O_NOFOLLOW, size);
    /* ELOOP: the name itself is a symbolic link. */
    if (fd == NOT_REGULAR || (fd < 0 && errno == ELOOP))
        return PLATFORM_OPEN_NOT_REGULAR;
    if (fd < 0) {
        platform_set_error(os_error, errno);
        return PLATFORM_OPEN_FAILED;
    }
    *stream = stream_of(fd, "rb", os_error);
    return *stream != nullptr ? PLATFORM_OPEN_REGULAR : PLATFORM_OPEN_FAILED;
}

int platform_is_terminal(FILE *stream) {
    return isatty(fileno(stream));
}
