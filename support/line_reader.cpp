#include "support/line_reader.h"

#include "support/bounded_string.h"
#include "support/diag.h"

#ifdef _WIN32
/* The Windows C runtime has no getc_unlocked; its getc takes the stream's
 * lock on each call, which only costs time. */
#define getc_unlocked getc
#endif

int fget_line(FILE *file, char *buffer, int size) {
    int c = getc_unlocked(file);
    if (c == EOF)
        return 0;
    int stored = 0;
    for (;;) {
        if (c == '\n' || c == '\0' || c == EOF) {
            buffer[stored] = '\0';
            return stored + 1;
        }
        if (c != '\r') {
            if (stored == size - 1) {
                /* The character that did not fit is the first of the next read. */
                ungetc(c, file);
                buffer[stored] = '\0';
                diag_print("Warning in fget_line(), string overflow.  String was:", DIAG_ERROR);
                diag_print(buffer, DIAG_ERROR);
                return size;
            }
            buffer[stored++] = char(c);
        }
        c = getc_unlocked(file);
    }
}
