/*
 * Files opened without following a link at their own name, for programs
 * that write into a tree other people may have planted entries in: a new
 * file is created exclusively (an existing entry of any kind, a link
 * included, makes the call fail), and an existing file is opened for
 * reading only when it is a regular file, never blocking on a FIFO or
 * device. Links in the directories above the name are followed.
 * POSIX implementation in exclusive_file.cpp.
 */
#ifndef VELLMORA_PLATFORM_EXCLUSIVE_FILE_H
#define VELLMORA_PLATFORM_EXCLUSIVE_FILE_H

#include <cstdint>
#include <cstdio>

/*
 * Creates path for writing with mode (not widened or narrowed by the umask);
 * null when any entry of that name exists or the creation fails.
 */
FILE *platform_create_exclusive(const char *path, int mode, int *os_error);

enum platform_open_result {
    PLATFORM_OPEN_FAILED = -1,     /* *os_error tells why (absent, no access...) */
    PLATFORM_OPEN_NOT_REGULAR = 0, /* a link, directory, FIFO, device or socket */
    PLATFORM_OPEN_REGULAR = 1,     /* *stream is open for reading, *size its bytes */
};

/* Opens path for reading when it is a regular file that is not a link. */
platform_open_result platform_open_regular(const char *path, FILE **stream, int64_t *size,
                                           int *os_error);

/* 1 when stream writes to a terminal. */
int platform_is_terminal(FILE *stream);

#endif
