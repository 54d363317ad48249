/*
 * bounded_string: a fixed-capacity text buffer that never touches the heap.
 *
 * Every message, path, protocol head and Base64 text of the program is
 * assembled in one of these, on the stack or inside an object.
 *
 * Invariant: 0 <= length <= BOUNDED_STRING_MAX and text[length] == '\0'.
 * Appends that do not fit copy what fits and silently drop the rest; a full
 * string stays unchanged.
 */
#ifndef VELLMORA_SUPPORT_BOUNDED_STRING_H
#define VELLMORA_SUPPORT_BOUNDED_STRING_H

#include <cstdint>

enum { BOUNDED_STRING_CAPACITY = 6000, BOUNDED_STRING_MAX = BOUNDED_STRING_CAPACITY - 1 };

struct bounded_string {
    char text[BOUNDED_STRING_CAPACITY];
    int32_t length;

    bounded_string() { clear(); }

    void clear() {
        length = 0;
        text[0] = '\0';
    }
    /* Appends the whole text; a null pointer appends "(null)". */
    bounded_string &append(const char *s);
    /* Appends one character when there is room. */
    void append_char(char c);
    /* Appends up to the first NUL, space, tab or newline; null appends nothing. */
    void append_word(const char *s);
    /* Appends printf-style output, cut like append. */
    bounded_string &append_format(const char *format, ...) __attribute__((format(printf, 2, 3)));
    /* Appends exactly n bytes of s (NUL bytes stop the copy). */
    bounded_string &append_bytes(const char *s, int32_t n);
    const char *c_str() const { return text; }
};

#endif
