/*
 * The single-instance lock: the lock file DIRECTORY_LOCK_FILE in the game
 * directory, so that no two launchers work on one directory whoever started
 * them and however, and the per-user lock "vlm_process_lock.tmp", so that
 * another launcher of the same user does not update the game either. It is
 * held from the start of the entry until the game start, the elevated
 * restart or the end, and the operating system drops it when the holder ends
 * in any other way.
 */
#ifndef VELLMORA_LAUNCHER_PROCESS_LOCK_H
#define VELLMORA_LAUNCHER_PROCESS_LOCK_H

/*
 * Takes the lock called name. Returns 1 when it is now held; 0 when another
 * instance holds it or it cannot be made (the same thing to the caller).
 */
int take_process_lock(const char *name);
/* The game directory's lock file, relative to the current directory. */
#define DIRECTORY_LOCK_FILE "vlm_directory_lock.tmp"
/* Releases the lock when held; does nothing otherwise; safe to call any number of times. */
void release_process_lock();

#endif
