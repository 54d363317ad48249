/*
 * The process lock: the lock file in the game directory (the current
 * directory) and the per-user lock of the given name, taken in that order
 * and released together.
 *
 * The directory lock is what keeps two launchers off one directory whoever
 * started them; the per-user lock keeps one user's launchers apart as the
 * named mutex does. Either alone still guards the run when the other has no
 * place (a directory nobody may create files in, a user without a private
 * directory); with neither the run does not start.
 */
#include "launcher/process_lock.h"

#include "launcher/launcher_state.h"
#include "platform/directory_lock.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"

/* The directory lock's handle while held; the per-user one is in launcher. */
static platform_lock_handle directory_lock = PLATFORM_NO_LOCK;

/* Builds the warning that one lock has no place; os_error 0 adds no cause. */
static void no_place_text(bounded_string *msg, const char *which, int os_error) {
    msg->append("Warning in take_process_lock(), no place for the ").append(which);
    if (os_error != 0) {
        char text[256];
        msg->append(": ").append(platform_error_text(os_error, text, sizeof text));
    }
    msg->append(".");
}

int take_process_lock(const char *name) {
    if (launcher.lock_held)
        return 0;
    int os_error = 0;
    platform_lock_handle dir_handle;
    int dir_result = platform_directory_lock_take(DIRECTORY_LOCK_FILE, &dir_handle, &os_error);
    if (dir_result == PLATFORM_LOCK_BUSY)
        return 0;

    platform_lock_handle user_handle;
    int user_result = platform_user_lock_take(name, &user_handle);
    bool neither = user_result == PLATFORM_LOCK_NO_PLACE && dir_result == PLATFORM_LOCK_NO_PLACE;
    /* One lock without a place still guards the run (a read-only game
       directory on its way to the administrator restart is normal), so
       that is said only with -v; with neither the run does not start,
       and the player is told why. */
    if (neither || launcher.verbose_mode) {
        if (dir_result == PLATFORM_LOCK_NO_PLACE) {
            bounded_string msg;
            no_place_text(&msg, "lock file in the game directory", os_error);
            diag_print(msg.text, DIAG_STARTUP);
        }
        if (user_result == PLATFORM_LOCK_NO_PLACE) {
            bounded_string msg;
            no_place_text(&msg, "per-user lock", 0);
            diag_print(msg.text, DIAG_STARTUP);
        }
    }
    if (user_result == PLATFORM_LOCK_BUSY || neither) {
        platform_directory_lock_release(dir_handle);
        return 0;
    }
    directory_lock = dir_handle;
    launcher.lock_handle = user_handle;
    launcher.lock_held = 1;
    return 1;
}

void release_process_lock() {
    if (!launcher.lock_held)
        return;
    platform_user_lock_release(launcher.lock_handle);
    platform_directory_lock_release(directory_lock);
    launcher.lock_handle = PLATFORM_NO_LOCK;
    directory_lock = PLATFORM_NO_LOCK;
    launcher.lock_held = 0;
}
