/*
 * Crash-safe replacement of files and the durability of what was placed.
 *
 * A reader sees either the old file or the new one, whole, whatever moment a
 * crash or power cut strikes: the new file is written beside the old one and
 * renamed over it in one step, so a failed rename keeps the old version.
 *
 * Durability comes in two grains: one file (platform_sync_stream, the
 * manifest) and a batch (platform_sync_file_system, every file placed since
 * the last manifest save). The batch form lets a run of many small files pay
 * one flush of the whole file system rather than one flush per file.
 * POSIX implementation in posix/durable_file.cpp, Windows in win/.
 */
#ifndef VELLMORA_PLATFORM_DURABLE_FILE_H
#define VELLMORA_PLATFORM_DURABLE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Flushes the stream's buffer and the file's data to the disk; 1 on success. */
int platform_sync_stream(FILE *stream, int *os_error = nullptr);
/*
 * Puts from in the place of to in one step, replacing an existing file or
 * link at to (the link itself, never its target). A directory at to is not
 * replaced. On failure to is untouched and from is still there; the OS
 * error is in *os_error. On Windows a read-only attribute of to is cleared
 * first, as a rename over a read-only file is refused there.
 */
int platform_replace_file(const char *from, const char *to, int *os_error = nullptr);
/*
 * Asks the system to start writing the file's dirty data to the disk now,
 * without waiting for it. Only a hint: a later sync finds less to do, which
 * lets the disk work while the network still delivers. Errors are ignored.
 */
void platform_start_writeback(FILE *stream);
/*
 * A descriptor of its own on an open output stream, for a writer that moves
 * large blocks to the file while the stream itself writes nothing: it
 * writes where the stream would (same position, same append mode). The data
 * is durable only after the usual flush (platform_sync_file_system or
 * platform_sync_file). Lifecycle: open, any writes, close; one thread at a
 * time. A second writer opened on the same stream may flush while the
 * first writes.
 */
struct platform_block_writer {
    int descriptor; /* the C run time's descriptor; -1 when closed */
};
/* Opens w on the stream's file; 1 on success. */
int platform_block_writer_open(platform_block_writer *w, FILE *stream, int *os_error = nullptr);
/* Writes all count bytes; 1 on success, else 0 with the OS error. */
int platform_block_writer_write(platform_block_writer *w, const void *bytes, size_t count,
                                int *os_error = nullptr);
/*
 * Has the disk take the file's data written so far and waits for it (Linux
 * fdatasync, which also empties the disk's own cache). Called from a thread
 * beside the writer every few megabytes while a large file arrives, it keeps
 * the disk busy with the file as it comes, so the flush that makes the file
 * durable finds little left. 1 on success; a failure is a failed write. A
 * no-op on Windows (not measured there).
 */
int platform_block_writer_flush(platform_block_writer *w, int *os_error = nullptr);
/* Closes the descriptor; 1 on success. A closed writer may be closed again. */
int platform_block_writer_close(platform_block_writer *w, int *os_error = nullptr);

/* Makes the latest entry changes of the directory holding path durable; 1 on success. */
int platform_sync_parent_directory(const char *path, int *os_error = nullptr);
/* Makes the latest entry changes of directory itself durable; 1 on success. */
int platform_sync_directory(const char *directory, int *os_error = nullptr);
/*
 * Makes the data of the file at path durable (a link at path is not
 * followed; a non-regular entry fails). 1 on success.
 */
int platform_sync_file(const char *path, int *os_error = nullptr);
/*
 * Makes every written file and every entry change of the file system that
 * holds directory durable in one pass, data and directory entries alike.
 * 1 on success; 0 when the system offers no such pass or it reported an
 * error, and the caller must then sync file by file (platform_sync_file and
 * platform_sync_parent_directory).
 */
int platform_sync_file_system(const char *directory, int *os_error = nullptr);

/*
 * One durability pass over files already placed: add every file with
 * platform_sync_batch_add. The first file of each file system flushes that
 * whole file system once (platform_sync_file_system on its directory); later
 * files of it cost only a status call. Where the one-pass flush is missing or
 * fails, each file and its directory are flushed on their own, so the answer
 * for every file is exact. More file systems than the record holds fall back
 * to the per-file flush too. Start with a zeroed record ({}) per pass: a
 * record remembers what it flushed, and files placed later need a new pass.
 */
enum { PLATFORM_SYNC_BATCH_FILE_SYSTEMS = 16 };
struct platform_sync_batch {
    uint64_t file_systems[PLATFORM_SYNC_BATCH_FILE_SYSTEMS]; /* device ids seen this pass */
    int8_t flushed[PLATFORM_SYNC_BATCH_FILE_SYSTEMS];        /* 1 flushed whole, 0 per file */
    int32_t count;                                           /* entries in use */
};
/*
 * 1 when the data and the directory entry of the regular file at path are
 * durable; 0 (OS error in *os_error) when they cannot be made so, or path
 * is no longer a regular file.
 */
int platform_sync_batch_add(platform_sync_batch *batch, const char *path, int *os_error = nullptr);

#endif
