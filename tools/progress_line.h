/*
 * A "<verb> N of M files" progress line for the publisher's long runs.
 *
 * On a terminal the line is rewritten in place ("\r", no line end until the
 * run finishes) at most once per thousandth of the run, so a run of a
 * million files does not spend its time printing. Anywhere else (a log, a
 * pipe) a plain line is printed at each tenth of the run. Runs of fewer than
 * progress_line_threshold files print nothing: they end before anyone would
 * look at a progress line.
 */
#ifndef VELLMORA_TOOLS_PROGRESS_LINE_H
#define VELLMORA_TOOLS_PROGRESS_LINE_H

#include <cstdint>
#include <cstdio>

enum { progress_line_threshold = 1000 };

struct progress_line {
    FILE *out;
    const char *verb; /* "Checked", "Published": static text */
    uint64_t total;   /* files in the run */
    uint64_t shown;   /* the count of the last line printed */
    uint64_t steps;   /* lines per run: 1000 on a terminal, 10 elsewhere */
    int terminal;     /* 1: rewrite in place */
    int active;       /* 0 for short runs: print nothing */
    int open_line;    /* a terminal line is printed without its line end */
};

/* Starts a run of total files on out; terminal chooses the in-place form. */
void progress_start(progress_line *p, FILE *out, const char *verb, uint64_t total, int terminal);
/* Reports done files of the run (done only grows). */
void progress_update(progress_line *p, uint64_t done);
/* Ends an open terminal line, so the next output starts on a line of its own. */
void progress_finish(progress_line *p);

#endif
