/*
 * Diagnostic output with a process-wide suppression mask.
 *
 * Every diagnostic carries one level, a single bit from 1 to 256:
 *   1 start-up and memory failures      2 errors of an operation
 *   4 missing arguments, wrong state    8..32 update engine reports
 *   64, 128 protocol warnings, connect  256 traces
 * A line is printed exactly when its level has a bit outside diag_mask and
 * outside the calling thread's own mask (diag_set_thread_mask).
 */
#ifndef VELLMORA_SUPPORT_DIAG_H
#define VELLMORA_SUPPORT_DIAG_H

#include <cstdint>

enum {
    DIAG_STARTUP = 1,
    DIAG_ERROR = 2,
    DIAG_USAGE = 4,
    DIAG_TABLE = 8,
    DIAG_MANIFEST = 16,
    DIAG_ELEVATION = 32,
    DIAG_PROTOCOL = 64,
    DIAG_CONNECT = 128,
    DIAG_TRACE = 256,
};

extern int32_t diag_mask;

void diag_set_mask(int32_t mask);
/* Hides the levels of mask for the calling thread only (0, the default,
 * hides nothing more). A helper thread whose failures are silent sets -1,
 * and then never reads diag_mask, which the main thread owns. */
void diag_set_thread_mask(int32_t mask);
/* Prints text, escaped (escaped_text.h: control bytes but the line feed, and non-ASCII bytes, as
   \xHH), and a line end on standard output, then flushes all streams. */
void diag_print(const char *text, int32_t level);

#endif
