/*
 * Windows side of hard_link.h: CreateHardLinkW (NTFS and ReFS; FAT and
 * most network shares refuse it), and the directory's own handle, opened
 * on the entry itself, for its stamp.
 */
#include "platform/hard_link.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/win/wide_name.h"

// Gives a file a second name and reads a directory's identity and times, both from UTF-8 paths
// that platform_wide_path widens first. The link side sorts failures in two, so that a caller can
// tell a place that refuses links from another error, and reports the system's code for both. The
// stamp side fills the caller's record only after each query and attribute test has passed. The
// two share no state and need no order.
platform_link_result platform_hard_link(const char *existing, const char *new_name, int *os_error) {
    std::wstring from, to;
    if (platform_wide_path(existing, &from) && platform_wide_path(new_name, &to) &&
        CreateHardLinkW(to.c_str(), from.c_str(), nullptr))
        return PLATFORM_LINK_MADE;
    DWORD error = GetLastError();
    platform_set_error(os_error, int(error));
    /* Another volume, a file system without links, or 1023 names already. */
    if (error == ERROR_NOT_SAME_DEVICE || error == ERROR_INVALID_FUNCTION ||
        error == ERROR_NOT_SUPPORTED || error == ERROR_TOO_MANY_LINKS ||
        error == ERROR_ACCESS_DENIED)
        return PLATFORM_LINK_NOT_POSSIBLE;
    return PLATFORM_LINK_FAILED;
}

int platform_directory_stamp(const char *path, platform_file_identity *stamp) {
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return 0;
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Full sharing keeps this
    // short look from blocking others who use or rename it.
    HANDLE handle = CreateFileW(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    int ok = GetFileInformationByHandle(handle, &info) &&
             (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
             GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
    if (ok) {
        stamp->device = uint64_t(info.dwVolumeSerialNumber);
        // Widened before the shift, as a 32-bit value cannot be shifted by 32: high 1 and low 5
        // give 0x100000005.
        stamp->inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        stamp->size = 0;
        stamp->mtime_ns = int64_t(basic.LastWriteTime.QuadPart) * 100;
        stamp->ctime_ns = int64_t(basic.ChangeTime.QuadPart) * 100;
    }
    CloseHandle(handle);
    return ok;
}
