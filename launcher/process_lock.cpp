/* The process lock over the platform's per-user lock, recorded in the launcher state. */
#include "launcher/process_lock.h"

#include "launcher/launcher_state.h"

int take_process_lock(const char *name) {
    platform_lock_handle handle;
    if (!platform_user_lock_take(name, &handle))
        return 0;
    /* A second take in the same process fails above, so no held lock is overwritten here. */
    launcher.lock_handle = handle;
    launcher.lock_held = 1;
    return 1;
}

void release_process_lock() {
    if (!launcher.lock_held)
        return;
    platform_user_lock_release(launcher.lock_handle);
    launcher.lock_handle = PLATFORM_NO_LOCK;
    launcher.lock_held = 0;
}
