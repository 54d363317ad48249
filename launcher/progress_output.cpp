/*
 * Progress and message output of an update run (see progress_output.h).
 * The period is measured in whole wall-clock seconds, so the first line of
 * a run comes no sooner than 3 seconds after the run's start.
 */
#include "launcher/progress_output.h"

#include <cstdio>

#include "launcher/launcher_state.h"
#include "platform/clock.h"
#include "support/escaped_text.h"

int32_t last_progress_time = 0;
const int32_t progress_period = 3;

int32_t progress_clock_seconds() {
    return static_cast<int32_t>(platform_wall_seconds());
}

/* Updater messages quote the server's file names: shown escaped. */
void print_updater_message(void *, const char *text) {
    write_escaped_text(stdout, text);
    fputc('\n', stdout);
}

void print_overall_progress(void *, double done_bytes, double total_bytes) {
    int32_t now = progress_clock_seconds();
    if (int64_t(now) < int64_t(last_progress_time) + progress_period)
        return;
    if (!launcher.verbose_mode) {
        double total = total_bytes <= 0.0 ? 1.0 : total_bytes;
        printf("%5.1f%% complete.\n", done_bytes * 100.0 / total);
    }
    last_progress_time = progress_clock_seconds();
}

int32_t print_transfer_dots(void *, int32_t received, int32_t expected) {
    if (!launcher.verbose_mode)
        return 0;
    if (received == expected) {
        printf(".\n");
    } else {
        printf(".");
        fflush(nullptr);
    }
    return 0;
}
