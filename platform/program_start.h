/*
 * Starting programs: in place of the current process (the C run time's
 * execv) and the file permission the start needs on POSIX.
 *
 * POSIX: execv replaces the process image; the program keeps the process
 * id, and its exit status becomes the process's.
 * Windows: _wexecv starts the program as a new process with the same
 * console, environment and current directory, and the caller ends with
 * exit status 0 at once, without exit handlers and without waiting for it.
 * Each argument is quoted for the program's C run time first
 * (platform/command_line.h), so an argument holding a blank stays one.
 */
#ifndef VELLMORA_PLATFORM_PROGRAM_START_H
#define VELLMORA_PLATFORM_PROGRAM_START_H

/*
 * Replaces the process by the program at path with the argument vector argv
 * (null-terminated). The path is used as given: without a directory part it
 * names a file in the current directory, the search path is never consulted.
 * The program keeps the environment, the console and the current directory;
 * descriptors marked close-on-exec (POSIX) and handles not marked
 * inheritable (Windows) are not passed on. Returns only on failure: the
 * call's result (-1), with the C run time's errno in *error.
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
