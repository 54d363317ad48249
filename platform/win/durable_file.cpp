/*
 * Windows durability: FlushFileBuffers per file, MoveFileEx with
 * MOVEFILE_WRITE_THROUGH for the one-step replace (the move is on the disk
 * when the call returns, so no directory flush is needed: NTFS journals its
 * entries). Flushing a whole volume needs administrator rights, so the
 * batch pass is always file by file here.
 *
 * Files in use: virus scanners, indexers and backup tools open new and
 * changed files for a moment, and Windows refuses to rename over (or away)
 * a file another program holds open without delete sharing. A replace that
 * meets a sharing violation or an access denial is therefore tried again
 * with growing pauses, about two seconds in all, before it fails. A final
 * access denial is looked at once more: when one of the two files cannot be
 * opened for deletion because of sharing, the error reported is the sharing
 * violation (a program holds it), not a lack of rights.
 */
#include <windows.h>

#include <io.h>

#include <cerrno>

#include "platform/durable_file.h"
#include "platform/os_error.h"
#include "platform/win/wide_name.h"

static int fail(int *os_error) {
    platform_set_error(os_error, int(GetLastError()));
    return 0;
}

int platform_sync_stream(FILE *stream, int *os_error) {
    if (fflush(stream) != 0) {
        platform_set_error(os_error, int(ERROR_WRITE_FAULT));
        return 0;
    }
    HANDLE h = HANDLE(_get_osfhandle(_fileno(stream)));
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h))
        return fail(os_error);
    return 1;
}

/* Pauses between replace attempts, milliseconds: 2000 in all. */
static const DWORD REPLACE_PAUSES_MS[] = {50, 100, 150, 250, 400, 500, 550};

static bool may_pass(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

/* True when another program holds name open without letting it be deleted. */
static bool held_open(const wchar_t *name) {
    HANDLE h = CreateFileW(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

/* One MoveFileEx of from over to; clears and restores a read-only to. */
static DWORD move_over(const wchar_t *from, const wchar_t *to) {
    DWORD attributes = GetFileAttributesW(to);
    bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                     (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                     (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    /* MoveFileEx refuses to replace a read-only file. */
    if (read_only)
        SetFileAttributesW(to, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return ERROR_SUCCESS;
    DWORD error = GetLastError();
    if (read_only)
        SetFileAttributesW(to, attributes);
    return error;
}

int platform_replace_file(const char *from, const char *to, int *os_error) {
    std::wstring wide_from, wide_to;
    if (!platform_wide_path(from, &wide_from) || !platform_wide_path(to, &wide_to))
        return fail(os_error);
    DWORD error = move_over(wide_from.c_str(), wide_to.c_str());
    for (DWORD pause : REPLACE_PAUSES_MS) {
        if (error == ERROR_SUCCESS || !may_pass(error))
            break;
        Sleep(pause);
        error = move_over(wide_from.c_str(), wide_to.c_str());
    }
    if (error == ERROR_SUCCESS)
        return 1;
    if (error == ERROR_ACCESS_DENIED &&
        (held_open(wide_to.c_str()) || held_open(wide_from.c_str())))
        error = ERROR_SHARING_VIOLATION;
    platform_set_error(os_error, int(error));
    return 0;
}

void platform_start_writeback(FILE *stream) {
    /* No non-blocking writeback request exists; the final flush does the work. */
    (void)stream;
}

int platform_sync_parent_directory(const char *path, int *os_error) {
    /* Entry changes made with MOVEFILE_WRITE_THROUGH are already durable. */
    (void)path;
    (void)os_error;
    return 1;
}

int platform_sync_directory(const char *directory, int *os_error) {
    /* As above: NTFS journals entry changes, and the moves were written through. */
    (void)directory;
    (void)os_error;
    return 1;
}

static HANDLE open_for_flush(const wchar_t *name) {
    return CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

int platform_sync_file(const char *path, int *os_error) {
    std::wstring name;
    if (!platform_wide_path(path, &name))
        return fail(os_error);
    DWORD attributes = GetFileAttributesW(name.c_str());
    const DWORD not_plain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail(os_error);
    if ((attributes & not_plain) != 0) {
        platform_set_error(os_error, int(ERROR_ACCESS_DENIED));
        return 0;
    }
    /* FlushFileBuffers needs write access, which the read-only attribute denies. */
    bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only)
        SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    /* A scanner that holds the new file without write sharing lets go soon. */
    HANDLE h = open_for_flush(name.c_str());
    for (DWORD pause : REPLACE_PAUSES_MS) {
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION)
            break;
        Sleep(pause);
        h = open_for_flush(name.c_str());
    }
    int ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) ? 1 : 0;
    int error = ok ? 0 : int(GetLastError());
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (read_only)
        SetFileAttributesW(name.c_str(), attributes);
    if (!ok)
        platform_set_error(os_error, error);
    return ok;
}

int platform_sync_file_system(const char *directory, int *os_error) {
    (void)directory;
    platform_set_error(os_error, int(ERROR_NOT_SUPPORTED));
    return 0;
}

int platform_sync_batch_add(platform_sync_batch *batch, const char *path, int *os_error) {
    (void)batch;
    return platform_sync_file(path, os_error);
}

int platform_block_writer_open(platform_block_writer *w, FILE *stream, int *os_error) {
    w->descriptor = _dup(_fileno(stream));
    if (w->descriptor >= 0)
        return 1;
    platform_set_error(os_error, int(ERROR_INVALID_HANDLE));
    return 0;
}

int platform_block_writer_write(platform_block_writer *w, const void *bytes, size_t count,
                                int *os_error) {
    /* Through the C run time's _write, not WriteFile on the handle: the
     * duplicate keeps the run time's append flag, so a stream opened for
     * appending is written at its end as the stream itself would write. */
    const char *p = static_cast<const char *>(bytes);
    while (count > 0) {
        unsigned step = count > 0x40000000u ? 0x40000000u : unsigned(count);
        SetLastError(0);
        errno = 0;
        int written = _write(w->descriptor, p, step);
        if (written <= 0) {
            DWORD error = GetLastError();
            if (written == 0 || errno == ENOSPC)
                error = ERROR_DISK_FULL;
            else if (error == 0)
                error = ERROR_WRITE_FAULT;
            platform_set_error(os_error, int(error));
            return 0;
        }
        p += written;
        count -= size_t(written);
    }
    return 1;
}

int platform_block_writer_flush(platform_block_writer *w, int *os_error) {
    (void)w;
    (void)os_error;
    return 1;
}

int platform_block_writer_close(platform_block_writer *w, int *os_error) {
    if (w->descriptor < 0)
        return 1;
    int fd = w->descriptor;
    w->descriptor = -1;
    if (_close(fd) == 0)
        return 1;
    platform_set_error(os_error, int(ERROR_WRITE_FAULT));
    return 0;
}
