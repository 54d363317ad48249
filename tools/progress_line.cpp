/*
 * Progress lines: a line is printed when done reaches the next step
 * boundary (total / steps files further than the last line) or the end.
 */
#include "tools/progress_line.h"

void progress_start(progress_line *p, FILE *out, const char *verb, uint64_t total, int terminal) {
    p->out = out;
    p->verb = verb;
    p->total = total;
    p->shown = 0;
    p->terminal = terminal;
    p->steps = terminal ? 1000 : 10;
    p->active = total >= progress_line_threshold;
    p->open_line = 0;
}

void progress_update(progress_line *p, uint64_t done) {
    if (!p->active || done <= p->shown)
        return;
    /* A line when done has entered a step the last line was not in, and at the end. */
    uint64_t step = p->total / p->steps;
    if (step == 0)
        step = 1;
    if (done < p->total && done / step == p->shown / step)
        return;
    p->shown = done;
    if (p->terminal) {
        fprintf(p->out, "\r%s %llu of %llu files", p->verb, (unsigned long long)done,
                (unsigned long long)p->total);
        p->open_line = 1;
    } else {
        fprintf(p->out, "%s %llu of %llu files\n", p->verb, (unsigned long long)done,
                (unsigned long long)p->total);
    }
    fflush(p->out);
}

void progress_finish(progress_line *p) {
    if (p->open_line) {
        fputc('\n', p->out);
        fflush(p->out);
        p->open_line = 0;
    }
}
