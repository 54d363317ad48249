/*
 * Progress lines: the clock is read at each update (a few nanoseconds), a
 * line is printed when its interval has passed since the last one.
 */
#include "tools/progress_line.h"

#include "platform/clock.h"

namespace {

uint32_t tick_count(void *) {
    return platform_tick_count();
}

/* A byte count as "N.N MiB" (or GiB from 10 GiB on) into text. */
void format_bytes(char *text, size_t size, double bytes) {
    const double mib = 1024.0 * 1024.0;
    if (bytes >= 10.0 * 1024.0 * mib)
        snprintf(text, size, "%.1f GiB", bytes / (1024.0 * mib));
    else
        snprintf(text, size, "%.1f MiB", bytes / mib);
}

/* Seconds as "N s", "N min N s" or "N h N min" into text. */
void format_duration(char *text, size_t size, uint64_t seconds) {
    if (seconds < 60)
        snprintf(text, size, "%llu s", (unsigned long long)seconds);
    else if (seconds < 3600)
        snprintf(text, size, "%llu min %llu s", (unsigned long long)(seconds / 60),
                 (unsigned long long)(seconds % 60));
    else
        snprintf(text, size, "%llu h %llu min", (unsigned long long)(seconds / 3600),
                 (unsigned long long)(seconds / 60 % 60));
}

/* Seconds left for done of total at elapsed_ms so far; -1 when unknown. */
double seconds_left(uint64_t done, uint64_t total, uint32_t elapsed_ms) {
    if (done >= total)
        return 0;
    if (done == 0)
        return -1;
    return double(elapsed_ms) / 1000.0 * double(total - done) / double(done);
}

void print_line(progress_line *p, uint32_t now) {
    uint32_t elapsed = now - p->started;
    char done[32], total[32], rate[32], left[48];
    format_bytes(done, sizeof done, double(p->bytes));
    format_bytes(total, sizeof total, double(p->total_bytes));
    format_bytes(rate, sizeof rate, elapsed == 0 ? 0.0 : double(p->bytes) * 1000.0 / elapsed);
    double by_files = seconds_left(p->files, p->total_files, elapsed);
    double by_bytes = seconds_left(p->bytes, p->total_bytes, elapsed);
    double estimate = by_files < 0 || by_bytes < 0 ? -1 : by_files > by_bytes ? by_files : by_bytes;
    if (p->files >= p->total_files && p->bytes >= p->total_bytes) {
        char took[32];
        format_duration(took, sizeof took, elapsed / 1000);
        snprintf(left, sizeof left, "done in %s", took);
    } else if (estimate < 0) {
        snprintf(left, sizeof left, "time left unknown");
    } else {
        char in[32];
        format_duration(in, sizeof in, uint64_t(estimate + 0.5));
        snprintf(left, sizeof left, "about %s left", in);
    }
    fprintf(p->out, "%s%s %llu of %llu files, %s of %s, %s/s, %s%s", p->terminal ? "\r" : "",
            p->verb, (unsigned long long)p->files, (unsigned long long)p->total_files, done, total,
            rate, left, p->terminal ? "\033[K" : "\n");
    fflush(p->out);
    p->open_line = p->terminal;
    p->printed = 1;
    p->last_line = now;
    p->shown_files = p->files;
}

} // namespace

void progress_start(progress_line *p, FILE *out, const char *verb, uint64_t total_files,
                    uint64_t total_bytes, int terminal, progress_clock clock, void *clock_user) {
    p->out = out;
    p->verb = verb;
    p->total_files = total_files;
    p->total_bytes = total_bytes;
    p->files = p->bytes = 0;
    p->clock = clock != nullptr ? clock : tick_count;
    p->clock_user = clock_user;
    p->started = p->clock(p->clock_user);
    p->last_line = p->started;
    p->terminal = terminal;
    p->printed = 0;
    p->shown_files = 0;
    p->open_line = 0;
}

void progress_update(progress_line *p, uint64_t files, uint64_t bytes) {
    p->files = files;
    p->bytes = bytes;
    uint32_t now = p->clock(p->clock_user);
    if (uint32_t(now - p->started) < progress_line_delay_ms)
        return;
    uint32_t interval = p->terminal ? progress_line_terminal_ms : progress_line_plain_ms;
    if (p->printed && uint32_t(now - p->last_line) < interval)
        return;
    print_line(p, now);
}

void progress_finish(progress_line *p) {
    /* A finished run ends on its totals; a run stopped by a fault just ends its line. */
    if (p->printed && p->files >= p->total_files && p->files != p->shown_files)
        print_line(p, p->clock(p->clock_user));
    if (p->open_line) {
        fputc('\n', p->out);
        fflush(p->out);
        p->open_line = 0;
    }
}
