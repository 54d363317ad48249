/*
 * File-system calls that differ between platforms: directory creation,
 * removal, status, and the safe ways to create and read the launcher's own
 * files inside a game directory that other people may write into.
 *
 * Untrusted entries: anyone who can write the game directory can plant a
 * symbolic link, a FIFO or a directory where the launcher expects a file.
 * The functions below therefore never create or truncate through a link at
 * the last component, and never open a non-regular file for reading (a FIFO
 * would block for ever, a directory would read as empty).
 * POSIX implementation in posix/file_system.cpp, Windows in win/.
 */
#ifndef VELLMORA_PLATFORM_FILE_SYSTEM_H
#define VELLMORA_PLATFORM_FILE_SYSTEM_H

#include <cstdint>
#include <cstdio>

enum platform_mkdir_result {
    PLATFORM_MKDIR_FAILED = -1,
    PLATFORM_MKDIR_EXISTS = 0,
    PLATFORM_MKDIR_MADE = 1,
};

/* What an entry is, seen without following a link at its last component. */
enum platform_entry_kind {
    PLATFORM_ENTRY_MISSING = 0,   /* no entry of that name */
    PLATFORM_ENTRY_REGULAR = 1,   /* a plain file */
    PLATFORM_ENTRY_DIRECTORY = 2, /* a directory */
    PLATFORM_ENTRY_LINK = 3,      /* a symbolic link (Windows: any reparse point) */
    PLATFORM_ENTRY_DEVICE = 4,    /* a character or block device */
    PLATFORM_ENTRY_OTHER = 5,     /* FIFO, socket, or a status that cannot be read */
};

/* Makes one directory; an existing entry of that name counts as existing. */
platform_mkdir_result platform_make_directory(const char *path, int mode);
/* 1 when path names an existing entry of any kind. */
int platform_file_exists(const char *path);
/* Size in bytes of a regular file, or -1. */
int64_t platform_file_size(const char *path);
/* Removes a file (_unlink); 1 on success, else the OS error in *os_error. */
int platform_remove_file(const char *path, int *os_error = nullptr);

/* The kind of the entry at path; a link at the last component is not followed. */
platform_entry_kind platform_lstat_kind(const char *path);

/*
 * 1 when some existing component of base + "/" + relative that lies inside
 * base (the components of relative, the last one included) is a symbolic
 * link or other reparse point; the components of base itself are trusted.
 * An empty or null base means the current directory. The walk stops at the
 * first missing component (nothing below it exists).
 */
int platform_path_has_link(const char *base, const char *relative);

/*
 * Creates path as a new, empty regular file opened for binary writing.
 * An entry already there that is neither a directory nor a device (a file,
 * a link, a FIFO, a socket) is removed first, never followed; the file is
 * then created exclusively, so a link planted in between makes the call
 * fail instead of writing through it. A character device (such as a null
 * device a caller chose on purpose) is opened as it is, never removed.
 * Null on failure with the OS error in *os_error (a directory gives the
 * system's "is a directory" error).
 */
FILE *platform_create_new_stream(const char *path, int *os_error = nullptr);
/* platform_create_new_stream, then closed at once: an empty new file. 1 on success. */
int platform_create_new_file(const char *path, int *os_error = nullptr);

/*
 * Opens an existing regular file for binary reading without ever blocking:
 * a FIFO, a directory, a device or a socket is refused (null, with the
 * system's "is a directory" / "invalid argument" error in *os_error), as is
 * a missing file (its own error). Links are followed: reading through one
 * cannot harm the target.
 */
FILE *platform_open_regular_stream(const char *path, int *os_error = nullptr);

#endif
