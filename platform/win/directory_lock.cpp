/*
 * The game directory's lock file on Windows (see directory_lock.h): the file
 * opened with share mode 0, so no other open of it succeeds while the holder
 * keeps the handle. FILE_FLAG_OPEN_REPARSE_POINT opens a planted link as
 * itself instead of following it; a non-file entry in its place is refused.
 */
#include <windows.h>

#include "platform/directory_lock.h"
#include "platform/os_error.h"
#include "platform/win/wide_name.h"

int platform_directory_lock_take(const char *path, platform_lock_handle *handle, int *os_error) {
    *handle = PLATFORM_NO_LOCK;
    SECURITY_ATTRIBUTES no_inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    std::wstring name;
    if (!platform_wide_path(path, &name)) {
        platform_set_error(os_error, int(GetLastError()));
        return PLATFORM_LOCK_NO_PLACE;
    }
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, &no_inherit, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return PLATFORM_LOCK_BUSY;
        platform_set_error(os_error, int(error));
        return PLATFORM_LOCK_NO_PLACE;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        platform_set_error(os_error, int(ERROR_INVALID_HANDLE));
        return PLATFORM_LOCK_NO_PLACE;
    }
    *handle = reinterpret_cast<platform_lock_handle>(h);
    return PLATFORM_LOCK_TAKEN;
}

void platform_directory_lock_release(platform_lock_handle handle) {
    if (handle == PLATFORM_NO_LOCK)
        return;
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}
