/*
 * Administrator rights: whether the process has them, and asking the
 * system to start a program with them.
 *
 * Windows: "administrator" means membership of the built-in Administrators
 * group that is in force in the process's token (an administrator running
 * without elevation has none). The request is ShellExecuteW with the verb
 * "runas" (the consent prompt), the program, the parameter text, the
 * current directory (the game directory) given explicitly as the working
 * directory, and SW_SHOW; the caller does not wait for the program.
 *
 * POSIX: "administrator" means the effective user is root, and the helper
 * is pkexec (polkit), started directly (never through a shell) as
 *     pkexec --keep-cwd <absolute program path> <parameter words...>
 * so that the elevated program runs in the caller's current directory, and
 * every path or word arrives as one argument exactly as given. The caller
 * waits for the helper: pkexec becomes the elevated program, which shares
 * this console, so ending first would leave it and the shell reading the
 * same terminal.
 */
#ifndef VELLMORA_PLATFORM_ADMIN_RIGHTS_H
#define VELLMORA_PLATFORM_ADMIN_RIGHTS_H

#include <cstdint>

/* 1 when the process runs with administrator rights, else 0. */
int platform_is_admin();

/*
 * Runs program with administrator rights. parameters is a text of words
 * separated by blanks. A relative program is made absolute from the current
 * directory; on POSIX a program without '/' is looked up on PATH.
 *
 * The result follows the shell's "runas" convention so that one table of
 * texts serves every platform: above 32 means the request was accepted;
 * otherwise 2 the program or the helper was not found, 3 a directory of the
 * program's path was not found, 5 access denied (the user declined or was
 * not authorised), 8 out of memory, 0 out of resources, and on POSIX -1 any
 * other failure (Windows returns the shell's own value).
 */
int platform_run_elevated(const char *program, const char *parameters);

/*
 * Test seam: the call that asks the system for the elevated start
 * (ShellExecuteW on Windows; the start of pkexec on POSIX). With a hook
 * set, platform_run_elevated passes it what it would pass the system -
 * the verb "runas", the absolute program, the parameter text, the working
 * directory and the show mode (SW_SHOW, 5) - and returns its result. Null
 * restores the system call. user is handed back on every call.
 */
typedef intptr_t (*platform_shell_execute_hook)(void *user, const char *verb, const char *program,
                                                const char *parameters, const char *directory,
                                                int show);
void platform_set_shell_execute_hook(platform_shell_execute_hook hook, void *user);

#endif
