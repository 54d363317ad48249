/*
 * Durability of many files at once: one call that writes every dirty file
 * and directory entry of the file system holding a path to the disk, in
 * place of one flush per file (which costs a journal commit each: minutes
 * for a publication of 100,000 files). POSIX implementation in
 * volume_sync.cpp.
 */
#ifndef VELLMORA_PLATFORM_VOLUME_SYNC_H
#define VELLMORA_PLATFORM_VOLUME_SYNC_H

#include <cstdint>

/* An identifier of the file system holding path (equal for equal file
 * systems), or -1 when path cannot be examined. */
int64_t platform_volume_of(const char *path);

/* Writes all dirty data and metadata of the file system holding path (an
 * existing directory) to the disk; 1 on success. */
int platform_sync_volume(const char *path, int *os_error);

#endif
