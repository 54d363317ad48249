/*
 * POSIX side of file_identity.h: fstat on the stream's descriptor, so the
 * identity is the one of the file actually read, not of whatever the name
 * points at by the time it is asked.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static void identity_of(const struct stat &st, platform_file_identity *identity) {
    identity->device = uint64_t(st.st_dev);
    identity->inode = uint64_t(st.st_ino);
    identity->size = int64_t(st.st_size);
    identity->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity->ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

int platform_stream_identity(FILE *stream, platform_file_identity *identity) {
    struct stat st;
    if (fstat(fileno(stream), &st) != 0)
        return 0;
    identity_of(st, identity);
    return 1;
}

int platform_path_identity(const char *path, int follow_link, platform_file_identity *identity) {
    struct stat st;
    if ((follow_link ? stat(path, &st) : lstat(path, &st)) != 0 || !S_ISREG(st.st_mode))
        return 0;
    identity_of(st, identity);
    return 1;
}

int platform_directory_open(platform_directory *d, const char *path) {
    platform_directory_close(d);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    d->descriptor = fd + 1; /* stored one up, so a zeroed record holds none */
    return 1;
}

void platform_directory_close(platform_directory *d) {
    if (d->descriptor > 0)
        close(d->descriptor - 1);
    d->descriptor = 0;
}

int platform_identity_in(const platform_directory *d, const char *name,
                         platform_file_identity *identity) {
    struct stat st;
    if (d->descriptor <= 0 || fstatat(d->descriptor - 1, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return 0;
    identity_of(st, identity);
    return 1;
}
