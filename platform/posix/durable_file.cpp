#include "platform/durable_file.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int platform_sync_stream(FILE *stream) {
    if (fflush(stream) != 0)
        return 0;
    return fsync(fileno(stream)) == 0 ? 1 : 0;
}

int platform_replace_file(const char *from, const char *to) {
    /* POSIX rename replaces an existing target atomically. */
    return rename(from, to) == 0 ? 1 : 0;
}

int platform_sync_parent_directory(const char *path) {
    const char *slash = strrchr(path, '/');
    std::string directory = slash == nullptr ? std::string(".")
                            : slash == path  ? std::string("/")
                                             : std::string(path, size_t(slash - path));
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return 0;
    int ok = fsync(fd) == 0 ? 1 : 0;
    close(fd);
    return ok;
}

void platform_start_writeback(FILE *stream) {
    /* SYNC_FILE_RANGE_WRITE queues the writeback of every dirty page (offset 0, length 0
     * meaning to the end of the file) and returns without waiting for it. */
    (void)sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
}
