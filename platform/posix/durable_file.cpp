/*
 * POSIX durability: fsync for one file or directory, syncfs (Linux) for a
 * whole file system in one pass, rename(2) for the one-step replace.
 */
#include "platform/durable_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

static int fail(int *os_error) {
    platform_set_error(os_error, errno);
    return 0;
}

int platform_sync_stream(FILE *stream, int *os_error) {
    if (fflush(stream) != 0 || fsync(fileno(stream)) != 0)
        return fail(os_error);
    return 1;
}

int platform_replace_file(const char *from, const char *to, int *os_error) {
    /* rename(2) swaps the entry at to atomically and never follows a link
     * there; a directory at to makes it fail (EISDIR or ENOTEMPTY). */
    if (rename(from, to) != 0)
        return fail(os_error);
    return 1;
}

static std::string parent_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? std::string(".")
           : slash == path  ? std::string("/")
                            : std::string(path, size_t(slash - path));
}

int platform_sync_directory(const char *directory, int *os_error) {
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error);
    int ok = fsync(fd) == 0 ? 1 : fail(os_error);
    close(fd);
    return ok;
}

int platform_sync_parent_directory(const char *path, int *os_error) {
    return platform_sync_directory(parent_of(path).c_str(), os_error);
}

int platform_sync_file(const char *path, int *os_error) {
    /* fsync works on a read-only descriptor; O_NONBLOCK keeps a FIFO from holding the open. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error);
    struct stat st;
    int ok = 1;
    if (fstat(fd, &st) != 0) {
        ok = fail(os_error);
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        ok = fail(os_error);
    } else if (fsync(fd) != 0) {
        ok = fail(os_error);
    }
    close(fd);
    return ok;
}

int platform_sync_file_system(const char *directory, int *os_error) {
#if defined(__linux__)
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error);
    /* syncfs writes and waits for every dirty page and the journal of the
     * file system, then flushes the disk cache; since Linux 5.8 it also
     * reports a writeback error that happened since the descriptor opened. */
    int ok = syncfs(fd) == 0 ? 1 : fail(os_error);
    close(fd);
    return ok;
#else
    (void)directory;
    platform_set_error(os_error, ENOSYS);
    return 0;
#endif
}

/* Index of the file system dev in batch, or -1. */
static int32_t find_file_system(const platform_sync_batch *batch, uint64_t dev) {
    for (int32_t i = 0; i < batch->count; i++) {
        if (batch->file_systems[i] == dev)
            return i;
    }
    return -1;
}

static int sync_one_file(const char *path, int *os_error) {
    return platform_sync_file(path, os_error) && platform_sync_parent_directory(path, os_error);
}

int platform_sync_batch_add(platform_sync_batch *batch, const char *path, int *os_error) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return fail(os_error);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return fail(os_error);
    }
    int32_t known = find_file_system(batch, uint64_t(st.st_dev));
    if (known >= 0)
        return batch->flushed[known] ? 1 : sync_one_file(path, os_error);
    if (batch->count == PLATFORM_SYNC_BATCH_FILE_SYSTEMS)
        return sync_one_file(path, os_error);
    int32_t slot = batch->count++;
    batch->file_systems[slot] = uint64_t(st.st_dev);
    batch->flushed[slot] = int8_t(platform_sync_file_system(parent_of(path).c_str(), nullptr));
    return batch->flushed[slot] ? 1 : sync_one_file(path, os_error);
}

void platform_start_writeback(FILE *stream) {
#if defined(__linux__)
    /* SYNC_FILE_RANGE_WRITE queues the writeback of every dirty page (offset 0, length 0
     * meaning to the end of the file) and returns without waiting for it. */
    (void)sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)stream;
#endif
}

int platform_block_writer_open(platform_block_writer *w, FILE *stream, int *os_error) {
    w->descriptor = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
    return w->descriptor >= 0 ? 1 : fail(os_error);
}

int platform_block_writer_write(platform_block_writer *w, const void *bytes, size_t count,
                                int *os_error) {
    const char *p = static_cast<const char *>(bytes);
    while (count > 0) {
        ssize_t n = write(w->descriptor, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(os_error);
        if (n == 0) {
            errno = ENOSPC;
            return fail(os_error);
        }
        p += n;
        count -= size_t(n);
    }
    return 1;
}

int platform_block_writer_flush(platform_block_writer *w, int *os_error) {
    return fdatasync(w->descriptor) == 0 ? 1 : fail(os_error);
}

int platform_block_writer_close(platform_block_writer *w, int *os_error) {
    if (w->descriptor < 0)
        return 1;
    int fd = w->descriptor;
    w->descriptor = -1;
    return close(fd) == 0 ? 1 : fail(os_error);
}
