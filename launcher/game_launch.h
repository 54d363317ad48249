/*
 * The game start: check the game's executable, start it in place of the
 * launcher (same process, console and directory; the game's exit status
 * becomes the process's), and delete it when it cannot be used, so that the
 * next update downloads it afresh.
 */
#ifndef VELLMORA_LAUNCHER_GAME_LAUNCH_H
#define VELLMORA_LAUNCHER_GAME_LAUNCH_H

/* Smallest size of a game executable that counts as valid, in bytes. */
enum { BOOT_FILE_MIN_SIZE = 100 };

/*
 * Releases the process lock and starts the game at path in place of the
 * launcher; does not return then. A file that is missing, too small or
 * cannot be started is deleted, and the result is 0.
 */
int launch_game(const char *path);
/* 1 when the file at path cannot be opened or is below BOOT_FILE_MIN_SIZE bytes, else 0. */
int qerl_is_boot_file_bad(const char *path);
/*
 * Flushes all output, then replaces the process by the program at path with
 * argv (null-terminated). Returns only when that failed, after reporting it.
 */
void qerl_boot_exec(const char *path, char *const argv[]);

#endif
