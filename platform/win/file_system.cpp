/*
 * Windows file-system calls (the wide Win32 API + CRT; names are converted
 * once per call by wide_name.h: UTF-8, long paths). A "link" is any reparse
 * point: symbolic links and junctions alike. Creation of the launcher's own
 * files removes a planted entry (a link is removed itself, never its target)
 * and then creates with CREATE_NEW, which fails on anything put back in
 * between, links included; FILE_FLAG_OPEN_REPARSE_POINT keeps the handle on
 * the entry itself. Streams are made from handles with _open_osfhandle.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/win/wide_name.h"

enum { CREATE_ATTEMPTS = 3 };

platform_mkdir_result platform_make_directory(const char *path, int mode) {
    (void)mode; /* access on Windows comes from the parent's inherited ACL */
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return PLATFORM_MKDIR_FAILED;
    if (CreateDirectoryW(name.c_str(), nullptr))
        return PLATFORM_MKDIR_MADE;
    return GetLastError() == ERROR_ALREADY_EXISTS ? PLATFORM_MKDIR_EXISTS : PLATFORM_MKDIR_FAILED;
}

int platform_file_exists(const char *path) {
    std::wstring name;
    return platform_wide_path(path, &name) &&
                   GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES
               ? 1
               : 0;
}

int64_t platform_file_size(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    std::wstring name;
    if (!platform_wide_path(path, &name) ||
        !GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return -1;
    return (int64_t(data.nFileSizeHigh) << 32) | int64_t(data.nFileSizeLow);
}

int platform_remove_file(const char *path, int *os_error) {
    std::wstring name;
    if (platform_wide_path(path, &name) && DeleteFileW(name.c_str()))
        return 1;
    platform_set_error(os_error, int(GetLastError()));
    return 0;
}

platform_entry_kind platform_lstat_kind(const char *path) {
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return PLATFORM_ENTRY_OTHER;
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? PLATFORM_ENTRY_MISSING
                   : PLATFORM_ENTRY_OTHER;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return PLATFORM_ENTRY_LINK;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return PLATFORM_ENTRY_DIRECTORY;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return PLATFORM_ENTRY_DEVICE;
    return PLATFORM_ENTRY_REGULAR;
}

/* Removes what stands at path so that CREATE_NEW can make it; 0 with GetLastError set. */
static int clear_entry(const wchar_t *path) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 1 : 0;
    }
    bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        /* A directory link (junction) goes; its target stays. A real directory stays. */
        if (link)
            return RemoveDirectoryW(path) ? 1 : 0;
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesW(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND)
        return 1;
    return 0;
}

static HANDLE create_new_handle(const char *path) {
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; attempt++) {
        if (!clear_entry(name.c_str()))
            return INVALID_HANDLE_VALUE;
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return h;
    }
    return INVALID_HANDLE_VALUE;
}

/* Wraps a handle in a CRT stream; closes the handle on failure. */
static FILE *stream_of(HANDLE h, int flags, const char *mode, int *os_error) {
    int fd = _open_osfhandle(intptr_t(h), flags);
    if (fd < 0) {
        platform_set_error(os_error, int(ERROR_TOO_MANY_OPEN_FILES));
        CloseHandle(h);
        return nullptr;
    }
    FILE *stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        platform_set_error(os_error, int(ERROR_NOT_ENOUGH_MEMORY));
        _close(fd);
    }
    return stream;
}

FILE *platform_create_new_stream(const char *path, int *os_error) {
    HANDLE h = create_new_handle(path);
    if (h == INVALID_HANDLE_VALUE) {
        platform_set_error(os_error, int(GetLastError()));
        return nullptr;
    }
    return stream_of(h, _O_WRONLY | _O_BINARY, "wb", os_error);
}

int platform_create_new_file(const char *path, int *os_error) {
    HANDLE h = create_new_handle(path);
    if (h == INVALID_HANDLE_VALUE) {
        platform_set_error(os_error, int(GetLastError()));
        return 0;
    }
    CloseHandle(h);
    return 1;
}

FILE *platform_create_exclusive(const char *path, int mode, int *os_error) {
    /* Only the owner-write bit has a meaning here: without it the file is read-only. */
    DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    std::wstring name;
    HANDLE h = INVALID_HANDLE_VALUE;
    /* FILE_SHARE_DELETE: another name of the file (a hard link made while
     * it is still open, as the publisher makes for its by-hash objects) may
     * be renamed into place before this stream is closed, as on POSIX. */
    if (platform_wide_path(path, &name))
        h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        platform_set_error(os_error, int(GetLastError()));
        return nullptr;
    }
    FILE *stream = stream_of(h, _O_WRONLY | _O_BINARY, "wb", os_error);
    if (stream == nullptr) {
        SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(name.c_str());
    }
    return stream;
}

enum disk_file_status { DISK_FILE_FAILED, DISK_FILE_NOT_REGULAR, DISK_FILE_OPEN };

/*
 * Opens path for reading when it is a plain disk file: no directory, device,
 * pipe or console, and with reparse_flag set no reparse point at the name.
 * The kind is checked on the attributes first (a pipe is never opened) and
 * again on the handle (the name may have changed in between).
 */
static disk_file_status open_disk_file(const char *path, DWORD reparse_flag, HANDLE *handle,
                                       int64_t *size, int *os_error) {
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | reparse_flag;
    std::wstring name;
    DWORD attributes = platform_wide_path(path, &name) ? GetFileAttributesW(name.c_str())
                                                       : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        platform_set_error(os_error, int(GetLastError()));
        return DISK_FILE_FAILED;
    }
    if ((attributes & refused) != 0)
        return DISK_FILE_NOT_REGULAR;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (reparse_flag != 0 ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        platform_set_error(os_error, int(GetLastError()));
        return DISK_FILE_FAILED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER bytes;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & refused) != 0 || !GetFileSizeEx(h, &bytes)) {
        CloseHandle(h);
        return DISK_FILE_NOT_REGULAR;
    }
    *handle = h;
    *size = int64_t(bytes.QuadPart);
    return DISK_FILE_OPEN;
}

FILE *platform_open_regular_stream(const char *path, int *os_error) {
    HANDLE h = INVALID_HANDLE_VALUE;
    int64_t size = 0;
    disk_file_status status = open_disk_file(path, 0, &h, &size, os_error);
    if (status == DISK_FILE_NOT_REGULAR)
        platform_set_error(os_error, int(ERROR_ACCESS_DENIED));
    if (status != DISK_FILE_OPEN)
        return nullptr;
    return stream_of(h, _O_RDONLY | _O_BINARY, "rb", os_error);
}

platform_open_result platform_open_regular(const char *path, FILE **stream, int64_t *size,
                                           int *os_error) {
    *stream = nullptr;
    HANDLE h = INVALID_HANDLE_VALUE;
    disk_file_status status =
        open_disk_file(path, FILE_ATTRIBUTE_REPARSE_POINT, &h, size, os_error);
    if (status == DISK_FILE_NOT_REGULAR)
        return PLATFORM_OPEN_NOT_REGULAR;
    if (status == DISK_FILE_FAILED)
        return PLATFORM_OPEN_FAILED;
    *stream = stream_of(h, _O_RDONLY | _O_BINARY, "rb", os_error);
    return *stream != nullptr ? PLATFORM_OPEN_REGULAR : PLATFORM_OPEN_FAILED;
}

int platform_is_terminal(FILE *stream) {
    return _isatty(_fileno(stream)) ? 1 : 0;
}
