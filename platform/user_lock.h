/*
 * A per-user, single-holder lock named by a plain file name: the form of the
 * named mutex that keeps a second launcher of the same user from updating
 * the game while one runs. The lock in the game directory itself
 * (directory_lock.h) is what keeps any two launchers off one directory; this
 * one adds the per-user rule.
 *
 * Windows: the named mutex of that name (CreateMutexW with initial
 * ownership; an existing mutex means another holder; the UTF-8 name is
 * converted once).
 *
 * POSIX: an exclusive flock() on a file in a directory private to the
 * effective user, the first of these that is usable:
 *   1. $XDG_RUNTIME_DIR, when it is an absolute path of an existing directory;
 *   2. $HOME/.cache/vellmora-locks, when $HOME is an absolute path (.cache
 *      and vellmora-locks are made with mode 0700 when missing);
 *   3. /tmp/vellmora-<uid>, made with mode 0700 when missing.
 * Usable means: opened without following a symbolic link, a directory, owned
 * by the effective user, writable by nobody else. A place another user made
 * first (a squatted /tmp/vellmora-<uid>) is never used; when no place is
 * usable the take reports PLATFORM_LOCK_NO_PLACE rather than "held by
 * another", so that nobody else can pose as a running launcher.
 *
 * The kernel drops the lock when its descriptor is closed, so it is released
 * when the holder ends in any way (kill -9 included). The descriptor is
 * close-on-exec, so a program started in place of the holder (or spawned by
 * it) never inherits it.
 */
#ifndef VELLMORA_PLATFORM_USER_LOCK_H
#define VELLMORA_PLATFORM_USER_LOCK_H

#include <cstddef>
#include <cstdint>

/* A descriptor on POSIX, a HANDLE on Windows: pointer-sized on both. */
typedef intptr_t platform_lock_handle;
enum : intptr_t { PLATFORM_NO_LOCK = -1 };

/* Results of the lock takes. */
enum platform_lock_result {
    PLATFORM_LOCK_NO_PLACE = -1, /* no usable place for it, or a bad name */
    PLATFORM_LOCK_BUSY = 0,      /* another holder has it */
    PLATFORM_LOCK_TAKEN = 1,     /* the caller holds it now */
};

/*
 * Takes the lock called name (a file name without '/'). Returns a
 * platform_lock_result; the handle is set only when PLATFORM_LOCK_TAKEN,
 * else it is PLATFORM_NO_LOCK.
 */
int platform_user_lock_take(const char *name, platform_lock_handle *handle);
/* Releases a held lock; PLATFORM_NO_LOCK is ignored. */
void platform_user_lock_release(platform_lock_handle handle);
/*
 * Writes the directory that holds the user's locks (no trailing '/') into
 * buffer, making it when missing; returns 1, or 0 when no usable place
 * exists or it does not fit. Always 0 on Windows, where the lock is a mutex.
 */
int platform_user_lock_directory(char *buffer, size_t size);

#endif
