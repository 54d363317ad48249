/*
 * POSIX side of directory_listing.h: readdir on a descriptor (opened with
 * O_NOFOLLOW unless a link is to be followed), the kind from d_type
 * (DT_UNKNOWN where the file system leaves it out).
 */
#include "platform/directory_listing.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace {

platform_entry_kind kind_of(unsigned char type) {
    switch (type) {
    case DT_REG:
        return PLATFORM_ENTRY_REGULAR;
    case DT_DIR:
        return PLATFORM_ENTRY_DIRECTORY;
    case DT_LNK:
        return PLATFORM_ENTRY_LINK;
    case DT_CHR:
    case DT_BLK:
        return PLATFORM_ENTRY_DEVICE;
    default:
        return PLATFORM_ENTRY_OTHER; /* FIFO, socket, or not recorded: ask by status */
    }
}

DIR *stream_of(const platform_listing *l) {
    return static_cast<DIR *>(l->system);
}

} // namespace

int platform_listing_open(platform_listing *l, const char *path, int follow_link, int *os_error) {
    platform_listing_close(l);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        platform_set_error(os_error, error);
        return 0;
    }
    l->system = d;
    return 1;
}

int platform_listing_next(platform_listing *l, const char **name, platform_entry_kind *kind,
                          int *os_error) {
    DIR *d = stream_of(l);
    if (d == nullptr)
        return 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno == 0)
                return 0;
            platform_set_error(os_error, errno);
            return -1;
        }
        if (e->d_name[0] == '.' &&
            (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        *name = e->d_name;
        *kind = kind_of(e->d_type);
        return 1;
    }
}

void platform_listing_close(platform_listing *l) {
    if (l->system != nullptr)
        closedir(stream_of(l));
    l->system = nullptr;
}
