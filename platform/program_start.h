/*
 * Starting programs: in place of the current process (the C run time's
 * execv) and the file permission the start needs on POSIX.
 */
#ifndef VELLMORA_PLATFORM_PROGRAM_START_H
#define VELLMORA_PLATFORM_PROGRAM_START_H

/*
 * Replaces the process by the program at path with the argument vector argv
 * (null-terminated). The path is used as given: without a directory part it
 * names a file in the current directory, the search path is never consulted.
 * The program keeps the environment, the console, the current directory and
 * the process id; descriptors marked close-on-exec are not passed on.
 * Returns only on failure: the call's result (-1), with errno in *error.
 */
int platform_exec_replace(const char *path, char *const argv[], int *error);

/*
 * A file written by the updater or by a download has no execute permission
 * on POSIX, while on Windows any .exe may run. This adds execute permission
 * for the owner to a regular file owned by the caller that lacks it, leaving
 * every other bit alone. Returns 1 when the owner may now execute it (or
 * already could), 0 otherwise (missing, not a regular file, not ours).
 */
int platform_make_owner_executable(const char *path);

#endif
