/*
 * A progress line for the publisher's long runs: files and bytes done, the
 * rate and an estimate of the time left, e.g.
 *
 *   Published 41000 of 100000 files, 40.0 of 97.7 MiB, 12.5 MiB/s, about 5 s left
 *
 * Runs that end within progress_line_delay_ms print nothing: they end
 * before anyone would look. After that, on a terminal the line is rewritten
 * in place ("\r", no line end until the run finishes) at most every
 * progress_line_terminal_ms; anywhere else (a log, a pipe) a plain line is
 * printed every progress_line_plain_ms. Once anything was printed, the
 * finish prints the totals, so a log always ends on the run's last state.
 *
 * The estimate is the larger of what the files left and the bytes left
 * would take at the rates so far: a run of small kept files and a few
 * large copies moves by neither measure alone.
 */
#ifndef VELLMORA_TOOLS_PROGRESS_LINE_H
#define VELLMORA_TOOLS_PROGRESS_LINE_H

#include <cstdint>
#include <cstdio>

enum {
    progress_line_delay_ms = 2000,
    progress_line_terminal_ms = 250,
    progress_line_plain_ms = 10000,
};

/* Milliseconds from a fixed start, wrapping at 32 bits; user is the clock's own data. */
typedef uint32_t (*progress_clock)(void *user);

struct progress_line {
    FILE *out;
    const char *verb;      /* "Checked", "Published": static text */
    uint64_t total_files;  /* files in the run */
    uint64_t total_bytes;  /* bytes in the run */
    uint64_t files, bytes; /* done so far */
    progress_clock clock;  /* platform_tick_count unless a test gives its own */
    void *clock_user;
    uint32_t started;     /* clock at the start */
    uint32_t last_line;   /* clock at the last line printed */
    int terminal;         /* 1: rewrite in place */
    int printed;          /* a line was printed */
    uint64_t shown_files; /* files done at the last line printed */
    int open_line;        /* a terminal line is printed without its line end */
};

/* Starts a run of total_files files of total_bytes bytes on out; terminal
 * chooses the in-place form; clock null means the platform's tick count. */
void progress_start(progress_line *p, FILE *out, const char *verb, uint64_t total_files,
                    uint64_t total_bytes, int terminal, progress_clock clock = nullptr,
                    void *clock_user = nullptr);
/* Reports files and bytes done so far (both only grow). */
void progress_update(progress_line *p, uint64_t files, uint64_t bytes);
/* When a line was printed and every file is done, prints the totals (unless
 * the last line showed them); ends an open terminal line either way, so the
 * next output (a fault's message too) starts on a line of its own. */
void progress_finish(progress_line *p);

#endif
