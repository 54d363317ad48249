/*
 * Reading the entries of one directory, with each entry's kind as the
 * directory itself records it where the system offers that (no status call
 * per entry). Used by the publisher to walk a game build of up to a million
 * files; the files' identities are looked up afterwards, by name in their
 * directory (platform_identity_in, file_identity.h).
 *
 * "." and ".." are never returned. Names are UTF-8 on every system (Windows
 * converts from UTF-16). The order is the system's: callers sort.
 * POSIX implementation in posix/directory_listing.cpp (readdir on a
 * descriptor), Windows in win/ (FindFirstFileExW).
 */
#ifndef VELLMORA_PLATFORM_DIRECTORY_LISTING_H
#define VELLMORA_PLATFORM_DIRECTORY_LISTING_H

#include "platform/file_system.h"

/* An open directory being read. Lifecycle: zeroed ({}), open, next until it
 * returns 0 or -1, close; a closed record may be opened again. */
struct platform_listing {
    void *system; /* POSIX: the DIR stream; Windows: the find handle and path; null when closed */
};

/* Opens the directory at path (a link at path itself is followed only when
 * follow_link); 1 on success, else 0 with the OS error in *os_error. */
int platform_listing_open(platform_listing *l, const char *path, int follow_link,
                          int *os_error = nullptr);

/*
 * The next entry: 1 with *name (valid until the next call) and *kind
 * (PLATFORM_ENTRY_OTHER where the directory does not say: ask
 * platform_lstat_kind); 0 at the end; -1 on a read error (OS error
 * in *os_error).
 */
int platform_listing_next(platform_listing *l, const char **name, platform_entry_kind *kind,
                          int *os_error = nullptr);

void platform_listing_close(platform_listing *l);

#endif
