/*
 * Elevation. The platform answers in the shell's "runas" result convention
 * (above 32 is success), so the text table below serves every platform.
 */
#include "launcher/elevation.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/launcher_state.h"
#include "launcher/process_lock.h"
#include "platform/admin_rights.h"
#include "support/bounded_string.h"
#include "support/diag.h"

// Asks the platform to start a program with administrator rights and turns a refusal into readable
// text. The restart path builds its options from the launcher state, gives up the process lock,
// flushes output and then makes that request for the launcher's own program. The text table is
// consulted only when the result fails the threshold declared here.
enum { SHELL_SUCCESS_ABOVE = 32, RESTART_EXIT_STATUS = 1 };

int is_user_admin() {
    return platform_is_admin();
}

// Returns string literals, so the caller may keep the pointer and must not free it.
const char *shell_exec_result_text(int result) {
    switch (result) {
    case 0:
        return "The operating system is out of memory or resources.";
    case 2:
        return "The specified file was not found.";
    case 3:
        return "The specified path was not found.";
    case 5:
        return "The operating system denied access to the specified file.";
    case 8:
        return "There was not enough memory to complete the operation.";
    case 11:
        return "The .exe file is invalid.";
    case 26:
        return "A sharing violation occurred.";
    case 27:
        return "The file name association is incomplete or invalid.";
    case 28:
    case 29:
    case 30:
        return "DDE error of some sort.";
    case 31:
        return "There is no application associated with the given file name extension.";
    case 32:
        return "The specified DLL was not found.";
    default:
        return "Unknown error";
    }
}

int qerl_win32_exec_with_admin_permissions(const char *file, const char *parameters) {
    int result = platform_run_elevated(file, parameters);
    // The comparison is strict: 33 returns 1, while 32 is still a failure and gets the DLL text.
    if (result > SHELL_SUCCESS_ABOVE)
        return 1;
    bounded_string message;
    message.append("Error in qerl_win32_exec_with_admin_permissions(), ")
        .append(shell_exec_result_text(result));
    diag_print(message.text, DIAG_ELEVATION);
    return 0;
}

void restart_with_admin_permissions() {
    if (launcher.verbose_mode)
        printf("Trying to get admin permissions.\n");
    bounded_string parameters;
    // The new instance parses this into admin_mode, so if it too finds the directory unwriteable
    // it prints "Update failed." instead of restarting again without end.
    parameters.append("-a");
    if (launcher.verbose_mode)
        parameters.append(" -v");
    /* The new instance takes the lock at its start. */
    release_process_lock();
    /* Output must be out before a program that shares this console starts. */
    fflush(nullptr);
    // The result is ignored because a refusal has already been reported inside the call and the
    // process ends either way.
    qerl_win32_exec_with_admin_permissions(launcher.program_path, parameters.text);
    exit(RESTART_EXIT_STATUS);
}
