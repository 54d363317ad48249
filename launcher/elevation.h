/*
 * Administrator rights: the membership test, the request to start a program
 * with administrator rights, and the launcher's restart of itself with them,
 * used when an update finds the game directory unwriteable.
 */
#ifndef VELLMORA_LAUNCHER_ELEVATION_H
#define VELLMORA_LAUNCHER_ELEVATION_H

/* 1 when the process runs with administrator rights in force, else 0. */
int is_user_admin();
/*
 * Asks the system to start file with administrator rights and the given
 * parameter text ("runas"). Returns 1 when the request was accepted; else
 * reports the failure's text at level 32 and returns 0.
 */
int qerl_win32_exec_with_admin_permissions(const char *file, const char *parameters);
/*
 * The text for a "runas" result that is not above 32 (the failure table);
 * "Unknown error" for every value without a text of its own.
 */
const char *shell_exec_result_text(int result);
/*
 * Restarts the launcher (launcher.program_path) with administrator rights,
 * passing "-a", or "-a -v" in verbose mode, after releasing the process
 * lock; then ends the process with exit status 1 whatever the outcome.
 */
[[noreturn]] void restart_with_admin_permissions();

#endif
