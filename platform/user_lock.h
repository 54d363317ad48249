/*
 * A per-user, single-holder lock named by a plain file name: the POSIX form
 * of the named mutex that keeps a second launcher from updating the game
 * while one runs.
 *
 * The lock is an exclusive flock() on a file in a directory private to the
 * effective user: $XDG_RUNTIME_DIR when it is set to an absolute path of a
 * directory that the user owns and nobody else may write, otherwise
 * /tmp/vellmora-<uid>, made with mode 0700 and checked the same way. The
 * directory and the file are opened without following a symbolic link at
 * their last component, so another user can neither take the lock away nor
 * point it elsewhere; a directory that fails the checks makes the lock
 * unobtainable, which the caller treats as "held by another instance".
 *
 * The kernel drops the lock when its descriptor is closed, so it is released
 * when the holder ends in any way (kill -9 included). The descriptor is
 * close-on-exec, so a program started in place of the holder (or spawned by
 * it) never inherits it.
 */
#ifndef VELLMORA_PLATFORM_USER_LOCK_H
#define VELLMORA_PLATFORM_USER_LOCK_H

#include <cstddef>

typedef int platform_lock_handle;
enum { PLATFORM_NO_LOCK = -1 };

/*
 * Takes the lock called name (a file name without '/'). Returns 1 and the
 * handle when it is now held by the caller; 0 when another holder has it or
 * the lock cannot be made.
 */
int platform_user_lock_take(const char *name, platform_lock_handle *handle);
/* Releases a held lock; PLATFORM_NO_LOCK is ignored. */
void platform_user_lock_release(platform_lock_handle handle);
/*
 * Writes the directory that holds the user's locks (no trailing '/') into
 * buffer; returns 1, or 0 when it does not fit.
 */
int platform_user_lock_directory(char *buffer, size_t size);

#endif
