/*
 * Windows administrator check and elevation (see admin_rights.h).
 *
 * The working directory is passed to ShellExecuteA explicitly: an elevated
 * program otherwise starts in the system directory, and the launcher treats
 * its current directory as the game directory.
 */
#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "platform/admin_rights.h"

enum { SHOW_NORMAL_WINDOW = SW_SHOW, SHELL_PATH_NOT_FOUND = 3 };

static platform_shell_execute_hook shell_hook = nullptr;
static void *shell_hook_user = nullptr;

void platform_set_shell_execute_hook(platform_shell_execute_hook hook, void *user) {
    shell_hook = hook;
    shell_hook_user = user;
}

int platform_is_admin() {
    SID_IDENTIFIER_AUTHORITY nt_authority = {SECURITY_NT_AUTHORITY};
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators))
        return 0;
    BOOL member = FALSE;
    /* No token: the calling thread's own, where a filtered (non-elevated)
     * administrator's group is present but not enabled. */
    if (!CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    FreeSid(administrators);
    return member ? 1 : 0;
}

static intptr_t system_shell_execute(const char *verb, const char *program, const char *parameters,
                                     const char *directory, int show) {
    HINSTANCE result = ShellExecuteA(nullptr, verb, program, parameters, directory, show);
    return reinterpret_cast<intptr_t>(result);
}

int platform_run_elevated(const char *program, const char *parameters) {
    char directory[MAX_PATH];
    DWORD directory_length = GetCurrentDirectoryA(sizeof directory, directory);
    if (directory_length == 0 || directory_length >= sizeof directory)
        return SHELL_PATH_NOT_FOUND;
    char absolute[MAX_PATH];
    DWORD absolute_length = GetFullPathNameA(program, sizeof absolute, absolute, nullptr);
    if (absolute_length == 0 || absolute_length >= sizeof absolute)
        return SHELL_PATH_NOT_FOUND;
    /* A console may report the program as typed, without its ".exe". */
    if (GetFileAttributesA(absolute) == INVALID_FILE_ATTRIBUTES &&
        absolute_length + 4 < sizeof absolute) {
        memcpy(absolute + absolute_length, ".exe", 5);
        if (GetFileAttributesA(absolute) == INVALID_FILE_ATTRIBUTES)
            absolute[absolute_length] = '\0';
    }
    intptr_t result = shell_hook != nullptr ? shell_hook(shell_hook_user, "runas", absolute,
                                                         parameters, directory, SHOW_NORMAL_WINDOW)
                                            : system_shell_execute("runas", absolute, parameters,
                                                                   directory, SHOW_NORMAL_WINDOW);
    /* The shell's values fit an int; anything else is an unknown failure. */
    if (result > 32)
        return 33;
    return int(result);
}
