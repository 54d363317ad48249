/*
 * diag_print shows every text through the escaping rule of escaped_text:
 * diagnostics quote what servers send (status lines, header lines, list
 * names), so a server's bytes can never drive the player's terminal.
 */
#include "support/diag.h"

#include <cstdio>

#include "support/escaped_text.h"

int32_t diag_mask = 0;
static thread_local int32_t diag_thread_mask = 0;

void diag_set_mask(int32_t mask) {
    diag_mask = mask;
}

void diag_set_thread_mask(int32_t mask) {
    diag_thread_mask = mask;
}

void diag_print(const char *text, int32_t level) {
    /* The thread's own mask first: a silenced thread never reads diag_mask. */
    if ((level & ~diag_thread_mask) == 0 || (level & ~diag_mask) == 0)
        return;
    write_escaped_text(stdout, text);
    fputc('\n', stdout);
    fflush(nullptr);
}
