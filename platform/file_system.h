/*
 * File-system calls that differ between platforms: directory creation,
 * removal, renaming and status. POSIX implementation in file_system.cpp.
 */
#ifndef VELLMORA_PLATFORM_FILE_SYSTEM_H
#define VELLMORA_PLATFORM_FILE_SYSTEM_H

#include <cstdint>

enum platform_mkdir_result {
    PLATFORM_MKDIR_FAILED = -1,
    PLATFORM_MKDIR_EXISTS = 0,
    PLATFORM_MKDIR_MADE = 1,
};

/* Makes one directory; an existing entry of that name counts as existing. */
platform_mkdir_result platform_make_directory(const char *path, int mode);
/* 1 when path names an existing entry of any kind. */
int platform_file_exists(const char *path);
/* Size in bytes of a regular file, or -1. */
int64_t platform_file_size(const char *path);
/* Removes a file (_unlink); 1 on success. */
int platform_remove_file(const char *path);

#endif
