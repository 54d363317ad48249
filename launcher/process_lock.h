/*
 * The single-instance lock "vlm_process_lock.tmp": while one launcher holds
 * it, another of the same user does not update the game. It is held from the
 * start of the entry until the game start, the elevated restart or the end,
 * and the operating system drops it when the holder ends in any other way.
 */
#ifndef VELLMORA_LAUNCHER_PROCESS_LOCK_H
#define VELLMORA_LAUNCHER_PROCESS_LOCK_H

/*
 * Takes the lock called name. Returns 1 when it is now held; 0 when another
 * instance holds it or it cannot be made (the same thing to the caller).
 */
int take_process_lock(const char *name);
/* Releases the lock when held; does nothing otherwise; safe to call any number of times. */
void release_process_lock();

#endif
