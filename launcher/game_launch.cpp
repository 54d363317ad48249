/*
 * Game start. Diagnostics here are traces (256) of the normal path and errors
 * (2) of a failed start; launch_game sets the mask so that a non-verbose run
 * shows the exec failure but not the trace.
 *
 * POSIX note: a freshly written file has no execute permission, while any
 * .exe may run on Windows. So that an updated or newly downloaded game can
 * start, launch_game gives the owner execute permission on the game file
 * (when the launcher's user owns it) just before the start. A file that still
 * cannot be started (not a program, not readable) fails in exec and is
 * deleted as the start rule demands.
 */
#include "launcher/game_launch.h"

#include <cstdio>

#include "launcher/process_lock.h"
#include "platform/file_system.h"
#include "platform/program_start.h"
#include "support/bounded_string.h"
#include "support/diag.h"

enum { MASK_DURING_START = 256, MASK_AFTER_FAILED_START = 0 };

int qerl_is_boot_file_bad(const char *path) {
    bounded_string message;
    /* A FIFO or directory planted as the game would block or mislead fopen(). */
    FILE *f = platform_open_regular_stream(path);
    if (f == nullptr) {
        message.append("qerl_is_boot_file_bad() - cannot open image file '")
            .append(path)
            .append("'.");
        diag_print(message.text, DIAG_TRACE);
        return 1;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    fclose(f);
    if (size < BOOT_FILE_MIN_SIZE) {
        message.append("qerl_is_boot_file_bad() - image '")
            .append(path)
            .append("' is too small to be valid.");
        diag_print(message.text, DIAG_ERROR);
        return 1;
    }
    return 0;
}

void qerl_boot_exec(const char *path, char *const argv[]) {
    bounded_string message;
    message.append("qerl_boot_exec() - trying to boot image '").append(path).append("'");
    diag_print(message.text, DIAG_TRACE);
    /* exec discards stdio buffers: whatever the launcher printed must be out first. */
    fflush(nullptr);

    int error = 0;
    int result = platform_exec_replace(path, argv, &error);

    message.clear();
    message.append_format("Error in qerl_boot_exec(), exec failed.  Return code %d, error code %d.",
                          result, error);
    message.append(" Filename: ").append(path);
    diag_print(message.text, DIAG_ERROR);
    fflush(nullptr);
}

int launch_game(const char *path) {
    release_process_lock();
    if (qerl_is_boot_file_bad(path)) {
        platform_remove_file(path);
        return 0;
    }
    diag_set_mask(MASK_DURING_START);
    platform_make_owner_executable(path);
    char *argv[] = {const_cast<char *>(path), nullptr};
    qerl_boot_exec(path, argv);

    diag_set_mask(MASK_AFTER_FAILED_START);
    platform_remove_file(path);
    return 0;
}
