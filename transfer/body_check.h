/*
 * kvu_body_check: the check every downloaded or assembled file passes before
 * it may be placed. Each body byte goes through take_body (written elsewhere)
 * or take_write (written here, into the open file) in file order; both count
 * it, refuse a body longer than the record at once (so a peer cannot fill
 * the disk), and for a SHA-256 record digest it on the body pipeline's
 * threads while the transfer goes on.
 *
 * Use per file: start, any number of take_body / take_write, finish. A file
 * passes only when the transfer succeeded, every byte reached the file and,
 * for a SHA-256 record, size and digest match. A start begins again from
 * zero (an assembly that starts the file over).
 *
 * Diagnostics (level 2) name the file and say what failed; a failed check
 * removes temp_path, so a plain download leaves no temporary file behind.
 */
#ifndef VELLMORA_TRANSFER_BODY_CHECK_H
#define VELLMORA_TRANSFER_BODY_CHECK_H

#include <cstdint>
#include <cstdio>

#include "manifest/file_manifest.h"
#include "transfer/body_pipeline.h"

struct kvu_body_check {
    kvu_body_pipeline body; /* writes and digests beside the transfer */
    int64_t body_bytes;     /* bytes of the current body so far */
    int64_t expected_bytes; /* the record's size */
    const char *temp_path;  /* removed when a check fails; not owned, may be null */

    kvu_body_check();

    /* 1 when the file may be fetched, 0 when its record cannot be checked (no
     * digest). check_sha256: the hash text is the SHA-256 to check. */
    int32_t start(const kvu_file_manifest_entry *e, int32_t check_sha256);
    /* 1 when the file passed (see above); downloaded: the transfer succeeded. */
    int32_t finish(const kvu_file_manifest_entry *e, int32_t downloaded);
    /* One block written elsewhere; 0 stops the transfer. */
    int32_t take_body(const char *bytes, int32_t count);
    /* One block to write to output as well; 0 stops the transfer. */
    int32_t take_write(FILE *output, const char *bytes, int32_t count);
    /* Marks the body as longer than its record (the transfer refused the rest),
     * so that finish reports it so. */
    void mark_too_long();
    /* 1 while a file's check is under way. */
    int32_t active() const;
};

/* Level-2 diagnostic naming a listed file, the failed step and the system's
 * reason (os_error, from platform/os_error.h). */
void kvu_report_file_os_error(const char *name, const char *step, int os_error);

/* Downloader body callbacks with the check as user data. */
int32_t kvu_body_check_observer(void *check, const char *bytes, int32_t count);
int32_t kvu_body_check_writer(void *check, FILE *output, const char *bytes, int32_t count);

#endif
