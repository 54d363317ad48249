/*
 * Windows administrator check and elevation (see admin_rights.h).
 *
 * The working directory is passed to ShellExecuteW explicitly: an elevated
 * program otherwise starts in the system directory, and the launcher treats
 * its current directory as the game directory. Names are UTF-8 here and
 * UTF-16 at the system (wide_name.h); the hook sees the UTF-8 texts.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/admin_rights.h"
#include "platform/win/wide_name.h"

enum { SHOW_NORMAL_WINDOW = SW_SHOW, SHELL_FILE_NOT_FOUND = 2, SHELL_PATH_NOT_FOUND = 3 };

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
    std::wstring wide_verb, wide_program, wide_parameters, wide_directory;
    if (!platform_wide_text(verb, &wide_verb) || !platform_wide_text(program, &wide_program) ||
        !platform_wide_text(parameters, &wide_parameters) ||
        !platform_wide_text(directory, &wide_directory))
        return SHELL_FILE_NOT_FOUND;
    HINSTANCE result = ShellExecuteW(nullptr, wide_verb.c_str(), wide_program.c_str(),
                                     wide_parameters.c_str(), wide_directory.c_str(), show);
    return reinterpret_cast<intptr_t>(result);
}

/* The current directory as UTF-8; empty when it cannot be read. */
static std::string current_directory() {
    DWORD units = GetCurrentDirectoryW(0, nullptr); /* with the terminator */
    if (units == 0)
        return std::string();
    std::wstring directory(units, L'\0');
    DWORD length = GetCurrentDirectoryW(units, &directory[0]);
    if (length == 0 || length >= units)
        return std::string();
    return platform_utf8_text(directory.c_str(), int(length));
}

/* The full path of program as UTF-16; empty when it cannot be made. */
static std::wstring full_path(const std::wstring &program) {
    DWORD units = GetFullPathNameW(program.c_str(), 0, nullptr, nullptr);
    if (units == 0)
        return std::wstring();
    std::wstring full(units, L'\0');
    DWORD length = GetFullPathNameW(program.c_str(), units, &full[0], nullptr);
    if (length == 0 || length >= units)
        return std::wstring();
    full.resize(length);
    return full;
}

int platform_run_elevated(const char *program, const char *parameters) {
    std::string directory = current_directory();
    std::wstring wide_program;
    if (directory.empty() || !platform_wide_text(program, &wide_program))
        return SHELL_PATH_NOT_FOUND;
    std::wstring absolute = full_path(wide_program);
    if (absolute.empty())
        return SHELL_PATH_NOT_FOUND;
    /* A console may report the program as typed, without its ".exe". */
    if (GetFileAttributesW(absolute.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetFileAttributesW((absolute + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES)
        absolute += L".exe";
    std::string shown = platform_utf8_text(absolute.c_str(), int(absolute.size()));
    intptr_t result = shell_hook != nullptr
                          ? shell_hook(shell_hook_user, "runas", shown.c_str(), parameters,
                                       directory.c_str(), SHOW_NORMAL_WINDOW)
                          : system_shell_execute("runas", shown.c_str(), parameters,
                                                 directory.c_str(), SHOW_NORMAL_WINDOW);
    /* The shell's values fit an int; anything else is an unknown failure. */
    if (result > 32)
        return 33;
    return int(result);
}
