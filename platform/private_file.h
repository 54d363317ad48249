/*
 * Files only the calling user may read and write, in directories others may
 * write to: the publisher's state file (a cache it trusts only when no one
 * else could have written it) and private keys.
 *
 * POSIX: mode 0600 at creation; private when the owner is the effective
 * user and neither group nor others may write. Windows: the file is created
 * with the calling user as its owner and a protected access list (nothing
 * inherited from the folder) that grants full access to that user, to
 * SYSTEM and to the Administrators group, and to no one else; it is private
 * when its owner is the calling user and no entry of its access list lets
 * anyone else write it (SYSTEM and Administrators may take any file anyway,
 * as root may on POSIX, so their entries do not count). A missing (null)
 * access list lets everyone write.
 * POSIX implementation in posix/private_file.cpp, Windows in win/.
 */
#ifndef VELLMORA_PLATFORM_PRIVATE_FILE_H
#define VELLMORA_PLATFORM_PRIVATE_FILE_H

#include <cstddef>
#include <cstdio>

/*
 * Creates path as a new private file for binary writing. Like
 * platform_create_exclusive, any entry of that name (a link included) makes
 * the call fail: null with the OS error in *os_error.
 */
FILE *platform_create_private(const char *path, int *os_error = nullptr);

enum platform_privacy {
    PLATFORM_PRIVACY_UNKNOWN = -1, /* owner and access could not be read; *os_error says why */
    PLATFORM_PRIVACY_PRIVATE = 0,
    PLATFORM_PRIVACY_NOT_OWNER = 1,    /* another user (or group) owns it */
    PLATFORM_PRIVACY_OTHERS_WRITE = 2, /* someone besides the owner may write it */
};

/* Whether the open file behind stream is private (see above). */
platform_privacy platform_stream_privacy(FILE *stream, int *os_error = nullptr);

/* One line of text for a privacy other than PLATFORM_PRIVACY_PRIVATE. */
const char *platform_privacy_text(platform_privacy privacy);

/* Null when the file behind stream is private; else why not, as one line
 * (with the OS error when its owner and access could not be read), either a
 * constant or written into text. */
const char *platform_privacy_problem(FILE *stream, char *text, size_t size);

#endif
