/*
 * Windows side of file_identity.h: the volume serial number and file index
 * of the open handle, its size and its last-write and change times (100 ns
 * units, kept as given). Names reach the system as UTF-16 (wide_name.h).
 */
#include "platform/file_identity.h"

#include <windows.h>
#include <io.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/wide_name.h"

// Fills an identity record from an open stream's handle, from a path opened for its attributes, or
// from a name joined to a stored directory path, which takes the path route without following a
// link. The path route accepts plain disk files only. The record is written only after the queries
// have succeeded, and the result is then 1, otherwise 0. A platform_directory owns just a copied
// path string, released by its close.
int platform_stream_identity(FILE *stream, platform_file_identity *identity) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return 0;
    identity->device = uint64_t(info.dwVolumeSerialNumber);
    // The index comes in two 32-bit halves; widening before the shift keeps the high one: high 1
    // and low 5 give 4294967301.
    identity->inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->size = (int64_t(info.nFileSizeHigh) << 32) | int64_t(info.nFileSizeLow);
    identity->mtime_ns = int64_t(basic.LastWriteTime.QuadPart) * 100;
    identity->ctime_ns = int64_t(basic.ChangeTime.QuadPart) * 100;
    return 1;
}

int platform_path_identity(const char *path, int follow_link, platform_file_identity *identity) {
    /* Attributes only: opening for them reads no byte and takes no share lock. */
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return 0;
    HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    // FILE_FLAG_BACKUP_SEMANTICS lets directories open as well, so they are turned away here.
    // Without follow_link the handle is on the link itself and its reparse bit refuses it; with
    // it, the target's attributes count.
    const DWORD refused =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    int ok = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
             (info.dwFileAttributes & refused) == 0 &&
             GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
    if (ok) {
        identity->device = uint64_t(info.dwVolumeSerialNumber);
        identity->inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        identity->size = (int64_t(info.nFileSizeHigh) << 32) | int64_t(info.nFileSizeLow);
        identity->mtime_ns = int64_t(basic.LastWriteTime.QuadPart) * 100;
        identity->ctime_ns = int64_t(basic.ChangeTime.QuadPart) * 100;
    }
    CloseHandle(handle);
    return ok;
}

int platform_directory_open(platform_directory *d, const char *path) {
    // Frees the path held before, so d->path must be null or come from an earlier open, and path
    // must not point into it.
    platform_directory_close(d);
    // Success means only that the copy was made; a missing directory shows later, when
    // platform_identity_in returns 0.
    d->path = _strdup(path);
    return d->path != nullptr;
}

// free accepts null, so closing twice does no harm; the cleared pointer makes later lookups return
// 0.
void platform_directory_close(platform_directory *d) {
    free(d->path);
    d->path = nullptr;
}

int platform_identity_in(const platform_directory *d, const char *name,
                         platform_file_identity *identity) {
    if (d->path == nullptr)
        return 0;
    std::string path = std::string(d->path) + "/" + name;
    return platform_path_identity(path.c_str(), 0, identity);
}
