/*
 * Windows file-system calls (Win32 ANSI API + CRT). A "link" is any reparse
 * point: symbolic links and junctions alike. Creation of the launcher's own
 * files removes a planted entry (a link is removed itself, never its target)
 * and then creates with CREATE_NEW, which fails on anything put back in
 * between, links included; FILE_FLAG_OPEN_REPARSE_POINT keeps the handle on
 * the entry itself. Streams are made from handles with _open_osfhandle.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <string>

#include "platform/file_system.h"
#include "platform/os_error.h"

enum { CREATE_ATTEMPTS = 3 };

platform_mkdir_result platform_make_directory(const char *path, int mode) {
    (void)mode; /* access on Windows comes from the parent's inherited ACL */
    if (CreateDirectoryA(path, nullptr))
        return PLATFORM_MKDIR_MADE;
    return GetLastError() == ERROR_ALREADY_EXISTS ? PLATFORM_MKDIR_EXISTS : PLATFORM_MKDIR_FAILED;
}

int platform_file_exists(const char *path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int64_t platform_file_size(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return -1;
    return (int64_t(data.nFileSizeHigh) << 32) | int64_t(data.nFileSizeLow);
}

int platform_remove_file(const char *path, int *os_error) {
    if (DeleteFileA(path))
        return 1;
    platform_set_error(os_error, int(GetLastError()));
    return 0;
}

platform_entry_kind platform_lstat_kind(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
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

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

int platform_path_has_link(const char *base, const char *relative) {
    std::string path = base != nullptr && base[0] != '\0' ? std::string(base) + "/" : "";
    const char *p = relative;
    while (*p != '\0') {
        while (is_separator(*p))
            p++;
        const char *start = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        if (p == start)
            break;
        path.append(start, size_t(p - start));
        platform_entry_kind kind = platform_lstat_kind(path.c_str());
        if (kind == PLATFORM_ENTRY_LINK)
            return 1;
        if (kind == PLATFORM_ENTRY_MISSING)
            return 0;
        path.append("/");
    }
    return 0;
}

/* Removes what stands at path so that CREATE_NEW can make it; 0 with GetLastError set. */
static int clear_entry(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 1 : 0;
    }
    bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        /* A directory link (junction) goes; its target stays. A real directory stays. */
        if (link)
            return RemoveDirectoryA(path) ? 1 : 0;
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesA(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (DeleteFileA(path) || GetLastError() == ERROR_FILE_NOT_FOUND)
        return 1;
    return 0;
}

static HANDLE create_new_handle(const char *path) {
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; attempt++) {
        if (!clear_entry(path))
            return INVALID_HANDLE_VALUE;
        HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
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

FILE *platform_open_regular_stream(const char *path, int *os_error) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        platform_set_error(os_error, int(GetLastError()));
        return nullptr;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        platform_set_error(os_error, int(ERROR_ACCESS_DENIED));
        return nullptr;
    }
    HANDLE h =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        platform_set_error(os_error, int(GetLastError()));
        return nullptr;
    }
    /* A pipe or console reached through a link would block a read: only disk files pass. */
    if (GetFileType(h) != FILE_TYPE_DISK) {
        platform_set_error(os_error, int(ERROR_ACCESS_DENIED));
        CloseHandle(h);
        return nullptr;
    }
    return stream_of(h, _O_RDONLY | _O_BINARY, "rb", os_error);
}
