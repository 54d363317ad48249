/*
 * Administrator rights: whether the process has them, and asking the
 * system's elevation helper to start a program with them.
 *
 * On POSIX "administrator" means the effective user is root, and the helper
 * is pkexec (polkit), started directly (never through a shell) as
 *     pkexec --keep-cwd <absolute program path> <parameter words...>
 * so that the elevated program runs in the caller's current directory (the
 * game directory), and every path or word arrives as one argument exactly as
 * given. The caller waits for the helper: pkexec becomes the elevated
 * program, which shares this console, so ending first would leave it and the
 * shell reading the same terminal.
 */
#ifndef VELLMORA_PLATFORM_ADMIN_RIGHTS_H
#define VELLMORA_PLATFORM_ADMIN_RIGHTS_H

/* 1 when the process runs with administrator rights (effective user root), else 0. */
int platform_is_admin();

/*
 * Runs program with administrator rights through the elevation helper.
 * parameters is a text of words separated by spaces, tabs or newlines (no
 * quoting: every word becomes one argument). A program without '/' is looked
 * up on PATH; the helper always gets the absolute path.
 *
 * The result follows the shell's "runas" convention so that one table of
 * texts serves every platform: above 32 means the request was accepted (the
 * program ran); otherwise 2 the program or the helper was not found, 3 a
 * directory of the program's path was not found, 5 access denied (the user
 * declined or was not authorised), 8 out of memory, 0 out of resources, and
 * -1 any other failure.
 */
int platform_run_elevated(const char *program, const char *parameters);

#endif
