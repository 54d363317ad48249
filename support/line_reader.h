/*
 * fget_line: the bounded line reader of the manifest and exclude files.
 */
#ifndef VELLMORA_SUPPORT_LINE_READER_H
#define VELLMORA_SUPPORT_LINE_READER_H

#include <cstdio>

/*
 * Reads one line into buffer (size >= 2 bytes). Newline, NUL or end of file
 * end the line; carriage returns are dropped. Returns 0 at end of file, else
 * the characters stored plus 1. A line longer than size - 1 characters gives
 * its first size - 1 characters, an overflow warning, and the result size; the
 * rest of the line is what the next call reads.
 */
int fget_line(FILE *file, char *buffer, int size);

#endif
