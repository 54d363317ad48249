/*
 * Windows permission bits: only the read-only attribute exists per file, so
 * a file reads as 0555 (read-only) or 0777, and setting a mode without the
 * owner's write bit (0200) sets the read-only attribute. Only a plain file
 * (no directory, no reparse point, no device) lends its mode.
 */
#include <windows.h>

#include "platform/file_permissions.h"
#include "platform/win/wide_name.h"

enum { OWNER_WRITE = 0200, READ_ONLY_MODE = 0555, WRITABLE_MODE = 0777 };

int platform_get_file_mode(const char *path, int32_t *mode) {
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return 0;
    DWORD attributes = GetFileAttributesW(name.c_str());
    const DWORD not_plain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & not_plain) != 0)
        return 0;
    *mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? READ_ONLY_MODE : WRITABLE_MODE;
    return 1;
}

int platform_set_file_mode(const char *path, int32_t mode) {
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return 0;
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 0;
    if ((mode & OWNER_WRITE) != 0)
        attributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
    else
        attributes |= FILE_ATTRIBUTE_READONLY;
    return SetFileAttributesW(name.c_str(), attributes) ? 1 : 0;
}
