/*
 * Windows durability: FlushFileBuffers per file, MoveFileEx with
 * MOVEFILE_WRITE_THROUGH for the one-step replace (the move is on the disk
 * when the call returns, so no directory flush is needed: NTFS journals its
 * entries). Flushing a whole volume needs administrator rights, so the
 * batch pass is always file by file here.
 */
#include <windows.h>

#include <io.h>

#include <cerrno>

#include "platform/durable_file.h"
#include "platform/os_error.h"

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

int platform_replace_file(const char *from, const char *to, int *os_error) {
    DWORD attributes = GetFileAttributesA(to);
    bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                     (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                     (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    /* MoveFileEx refuses to replace a read-only file. */
    if (read_only)
        SetFileAttributesA(to, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 1;
    int error = int(GetLastError());
    if (read_only)
        SetFileAttributesA(to, attributes);
    platform_set_error(os_error, error);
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

int platform_sync_file(const char *path, int *os_error) {
    DWORD attributes = GetFileAttributesA(path);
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
        SetFileAttributesA(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    int ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) ? 1 : 0;
    int error = ok ? 0 : int(GetLastError());
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (read_only)
        SetFileAttributesA(path, attributes);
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
