/*
 * Permission bits of files, so that a file replaced by the updater keeps the
 * access of the file it replaces (a game executable must stay runnable).
 * POSIX implementation in file_permissions.cpp; the bits are st_mode & 07777.
 */
#ifndef VELLMORA_PLATFORM_FILE_PERMISSIONS_H
#define VELLMORA_PLATFORM_FILE_PERMISSIONS_H

#include <cstdint>

/* 1 with *mode set to the permission bits of the entry at path, else 0. */
int platform_get_file_mode(const char *path, int32_t *mode);
/* Sets the permission bits of path; 1 on success. */
int platform_set_file_mode(const char *path, int32_t mode);

#endif
