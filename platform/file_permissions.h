/*
 * Permission bits of files, so that a file replaced by the updater keeps the
 * access of the file it replaces (a game executable must stay runnable).
 *
 * Only the read, write and execute bits (0777) ever travel from an old file
 * to its replacement, and only from a regular file seen without following a
 * link: a planted link must not lend the mode of its target, and set-user-id,
 * set-group-id and sticky bits must never land on bytes a server sent.
 * POSIX implementation in posix/file_permissions.cpp; on Windows the read-only
 * attribute stands for "no write bit" (win/file_permissions.cpp).
 */
#ifndef VELLMORA_PLATFORM_FILE_PERMISSIONS_H
#define VELLMORA_PLATFORM_FILE_PERMISSIONS_H

#include <cstdint>

/*
 * 1 with *mode set to the 0777 bits of the regular file at path (a link at
 * path is not followed); 0 when path is missing or not a regular file.
 */
int platform_get_file_mode(const char *path, int32_t *mode);
/* Sets the 0777 bits of path (higher bits of mode are ignored); 1 on success. */
int platform_set_file_mode(const char *path, int32_t mode);

#endif
