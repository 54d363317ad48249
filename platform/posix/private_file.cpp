/*
 * POSIX side of private_file.h: mode 0600 at creation, and the owner and
 * mode of the open descriptor (not of whatever the name points at now).
 */
#include "platform/private_file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_system.h"
#include "platform/os_error.h"

FILE *platform_create_private(const char *path, int *os_error) {
    return platform_create_exclusive(path, 0600, os_error);
}

platform_privacy platform_stream_privacy(FILE *stream, int *os_error) {
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) {
        platform_set_error(os_error, errno);
        return PLATFORM_PRIVACY_UNKNOWN;
    }
    if (st.st_uid != geteuid())
        return PLATFORM_PRIVACY_NOT_OWNER;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return PLATFORM_PRIVACY_OTHERS_WRITE;
    return PLATFORM_PRIVACY_PRIVATE;
}
