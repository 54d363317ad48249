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
/* Makes the latest entry changes of the directory holding path durable; 1 on success. */
int platform_sync_parent_directory(const char *path);

#endif
