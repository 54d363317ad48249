/*
 * The append family of bounded_string. All of them stop at BOUNDED_STRING_MAX
 * characters and keep the terminator in place after every character copied,
 * so the invariant holds even when a copy is cut short.
 */
#include "support/bounded_string.h"

#include <cstdarg>
#include <cstdio>

bounded_string &bounded_string::append(const char *s) {
    if (s == nullptr)
        s = "(null)";
    return append_bytes(s, INT32_MAX);
}

bounded_string &bounded_string::append_bytes(const char *s, int32_t n) {
    int32_t i = 0;
    while (i < n && s[i] != '\0' && length < BOUNDED_STRING_MAX)
        text[length++] = s[i++];
    text[length] = '\0';
    return *this;
}

void bounded_string::append_char(char c) {
    if (length < BOUNDED_STRING_MAX) {
        text[length++] = c;
        text[length] = '\0';
    }
}

void bounded_string::append_word(const char *s) {
    if (s == nullptr)
        return;
    while (*s != '\0' && *s != ' ' && *s != '\t' && *s != '\n' && length < BOUNDED_STRING_MAX)
        text[length++] = *s++;
    text[length] = '\0';
}

bounded_string &bounded_string::append_format(const char *format, ...) {
    char piece[BOUNDED_STRING_CAPACITY];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n > 0)
        append_bytes(piece, n);
    return *this;
}
