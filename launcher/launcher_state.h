/*
 * Process-wide launcher state: written by the command line and the process
 * lock, read by the update attempt and the game start.
 *
 * Invariant: lock_held == 1 exactly when the process lock is held (the game
 * directory's lock and, where a place for it exists, the per-user lock in
 * lock_handle); otherwise lock_handle is PLATFORM_NO_LOCK.
 */
#ifndef VELLMORA_LAUNCHER_LAUNCHER_STATE_H
#define VELLMORA_LAUNCHER_LAUNCHER_STATE_H

#include <cstdint>

#include "platform/user_lock.h"

struct launcher_state {
    int32_t verbose_mode;             /* -v: more output, dots instead of percentages */
    int32_t admin_mode;               /* -a: started with administrator rights; never asks again */
    const char *program_path;         /* argv[0], borrowed; used by the elevated restart */
    int32_t lock_held;                /* the process lock is held */
    platform_lock_handle lock_handle; /* the lock while held */
};

extern launcher_state launcher;

#endif
