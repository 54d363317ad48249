/*
 * Crash-safe replacement of a file: flush a written stream to the disk,
 * rename a finished file over another in one step, and make the rename
 * itself durable. A reader then sees either the old file or the new one,
 * whole, whatever moment a crash or power cut strikes.
 * POSIX implementation in durable_file.cpp.
 */
#ifndef VELLMORA_PLATFORM_DURABLE_FILE_H
#define VELLMORA_PLATFORM_DURABLE_FILE_H

#include <cstdio>

/* Flushes the stream's buffer and the file's data to the disk; 1 on success. */
int platform_sync_stream(FILE *stream);
/* Atomically puts from in the place of to, replacing it if present; 1 on success. */
int platform_replace_file(const char *from, const char *to);
/*
 * Asks the system to start writing the file's dirty data to the disk now,
 * without waiting for it. Only a hint: a later sync finds less to do, which
 * lets the disk work while the network still delivers. Errors are ignored.
 */
void platform_start_writeback(FILE *stream);
/* Makes the latest entry changes of the directory holding path durable; 1 on success. */
int platform_sync_parent_directory(const char *path);

#endif
