/*
 * System errors on POSIX systems: the code is errno, the text strerror()'s
 * followed by the number.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int platform_last_error() {
    return errno;
}

const char *platform_error_text(int os_error, char *buffer, size_t size) {
    if (size == 0)
        return buffer;
    /* strerror() is enough: the launcher calls this from one thread only. */
    snprintf(buffer, size, "%s (%d)", strerror(os_error), os_error);
    return buffer;
}

int platform_error_is_in_use(int os_error) {
    return os_error == EBUSY || os_error == ETXTBSY ? 1 : 0;
}
