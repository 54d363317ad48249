/*
 * The body check (see the header). Invariant while a file is checked:
 * body_bytes counts every byte handed over, and once it passes
 * expected_bytes no further byte reaches the pipeline.
 */
#include "transfer/body_check.h"

#include <cstring>

#include "manifest/sha256_text.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"

enum { ERROR_TEXT_SIZE = 256 };

kvu_body_check::kvu_body_check() : body(), body_bytes(0), expected_bytes(0), temp_path(nullptr) {}

static void report_check(const char *name, const char *problem) {
    bounded_string msg;
    msg.append("Error in kvu_updater::download_file(), file '").append(name).append("' ");
    msg.append(problem);
    diag_print(msg.text, DIAG_ERROR);
}

// Resets the count, so one object can check several files in turn. A pipeline that does not begin
// is an error only when a check was asked for.
int32_t kvu_body_check::start(const kvu_file_manifest_entry *e, int32_t check_sha256) {
    body_bytes = 0;
    expected_bytes = e->size;
    /* Without a digest an unchecked file is written by the transfer's stream. */
    if (body.begin(check_sha256) || !check_sha256)
        return 1;
    report_check(e->file_name, "cannot be checked: no SHA-256 digest available.");
    return 0;
}

// Turns the transfer's own result into the final one. With no active pipeline it passes downloaded
// through unchanged; otherwise it ends the pipeline before judging, even for a failed download.
int32_t kvu_body_check::finish(const kvu_file_manifest_entry *e, int32_t downloaded) {
    if (!body.active())
        return downloaded;
    int32_t checked = body.digesting();
    unsigned char digest[KVU_BODY_DIGEST_SIZE];
    int os_error = 0;
    int32_t outcome = body.finish(digest, &os_error);

    bounded_string problem;
    // Tested before downloaded, because refusing surplus bytes can itself make the transfer fail
    // and the reason would then go unreported.
    if (checked && body_bytes > e->size) {
        problem.append_format("is longer than the %d bytes its record states.", int(e->size));
    } else if (!downloaded) {
        return 0;
    } else if (outcome == kvu_body_write_failed) {
        char text[ERROR_TEXT_SIZE];
        problem.append("cannot be written: ")
            .append(platform_error_text(os_error, text, sizeof text));
    } else if (!checked) {
        return 1;
    } else if (body_bytes != e->size) {
        problem.append_format("has %lld bytes, its record states %d.", (long long)body_bytes,
                              int(e->size));
    } else if (outcome != kvu_body_done) {
        problem.append("cannot be checked: the SHA-256 digest failed.");
    } else {
        char hex[65];
        kvu_sha256_hex(digest, hex);
        // The comparison is exact, so the record's hash must use the same letter case as
        // kvu_sha256_hex().
        if (strcmp(hex, e->hash) == 0)
            return 1;
        problem.append("does not match the SHA-256 of its record.");
    }
    report_check(e->file_name, problem.text);
    // Reached only after a reported problem; a plain failed download has returned above with its
    // temporary file still in place.
    if (temp_path != nullptr)
        platform_remove_file(temp_path);
    return 0;
}

// Returns 0 to refuse the bytes. Without a digest it accepts them uncounted.
int32_t kvu_body_check::take_body(const char *bytes, int32_t count) {
    if (!body.digesting())
        return 1;
    // Counted before the test, so the refused chunk is included: with 100 expected and 90
    // received, 20 more make 110 and none of those 20 are added.
    body_bytes += count;
    /* More than the record states can never match: stop now rather than fill
     * the disk with whatever the peer keeps sending. */
    if (body_bytes > expected_bytes)
        return 0;
    return body.add(bytes, size_t(count));
}

// The output is attached on the first call, when the transfer hands over its FILE; later calls
// find it in place.
int32_t kvu_body_check::take_write(FILE *output, const char *bytes, int32_t count) {
    if (!body.has_output()) {
        int os_error = 0;
        if (!body.attach_output(output, &os_error)) {
            char text[ERROR_TEXT_SIZE];
            bounded_string msg;
            msg.append("Error in kvu_updater::download_file(), no descriptor to write with: ");
            msg.append(platform_error_text(os_error, text, sizeof text));
            diag_print(msg.text, DIAG_ERROR);
            return 0;
        }
    }
    body_bytes += count;
    // Unlike in take_body(), this bound also holds when no digest is being computed.
    if (body_bytes > expected_bytes)
        return 0;
    return body.add(bytes, size_t(count));
}

// One byte over is enough for finish() to report a checked file as too long, without the surplus
// having been received.
void kvu_body_check::mark_too_long() {
    body_bytes = expected_bytes + 1;
}

int32_t kvu_body_check::active() const {
    return body.active();
}

void kvu_report_file_os_error(const char *name, const char *step, int os_error) {
    char text[ERROR_TEXT_SIZE];
    bounded_string msg;
    msg.append("Error in kvu_updater::update_files(), file '").append(name).append("' ");
    msg.append(step).append(": ").append(platform_error_text(os_error, text, sizeof text));
    diag_print(msg.text, DIAG_ERROR);
}

// check must point to the kvu_body_check itself, since the cast from void * cannot verify it; the
// same holds for the writer below.
int32_t kvu_body_check_observer(void *check, const char *bytes, int32_t count) {
    return static_cast<kvu_body_check *>(check)->take_body(bytes, count);
}

int32_t kvu_body_check_writer(void *check, FILE *output, const char *bytes, int32_t count) {
    return static_cast<kvu_body_check *>(check)->take_write(output, bytes, count);
}
