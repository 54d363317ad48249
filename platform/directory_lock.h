/*
 * The lock inside the game directory: a file of a fixed name in the current
 * directory, held for the whole run, so that two launchers can never work on
 * one directory whoever started them, with whatever environment, with or
 * without administrator rights.
 *
 * POSIX: an exclusive flock() on the file, opened read-only (so a file the
 * elevated instance made still serves the player), without following a
 * symbolic link and without blocking on a FIFO. A link, FIFO or other
 * non-regular entry in its place is removed and the file made afresh; a
 * directory in its place makes the lock unobtainable.
 * Windows: the file opened with no sharing (CreateFileA, share mode 0), so a
 * second open fails while the holder keeps it; reparse points are opened as
 * themselves, never followed.
 *
 * The file stays after the run: removing it while another launcher waits to
 * open it would let two holders lock two different files. The operating
 * system drops the lock when the holder ends in any way; the handle is not
 * inherited by programs the holder starts.
 */
#ifndef VELLMORA_PLATFORM_DIRECTORY_LOCK_H
#define VELLMORA_PLATFORM_DIRECTORY_LOCK_H

#include "platform/user_lock.h"

/*
 * Takes the lock file path (relative to the current directory or absolute).
 * Returns a platform_lock_result: PLATFORM_LOCK_TAKEN with the handle set,
 * PLATFORM_LOCK_BUSY when another holder has it, PLATFORM_LOCK_NO_PLACE when
 * the file cannot be made or opened (os_error, when not null, then gets the
 * native error).
 */
int platform_directory_lock_take(const char *path, platform_lock_handle *handle, int *os_error);
/* Releases a held lock; PLATFORM_NO_LOCK is ignored. */
void platform_directory_lock_release(platform_lock_handle handle);

#endif
