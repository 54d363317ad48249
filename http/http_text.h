/*
 * Bounded copies into the fixed text fields of the HTTP processor and its
 * cookies. Every copy stops one character short of the destination array, so
 * the destination always ends with a NUL inside its bounds however long the
 * source is.
 */
#ifndef VELLMORA_HTTP_HTTP_TEXT_H
#define VELLMORA_HTTP_HTTP_TEXT_H

#include <cstddef>

/* Copies text (null: nothing) into dest[size], cut at size - 1 characters. */
inline void http_copy_text(char *dest, size_t size, const char *text) {
    size_t i = 0;
    if (text != nullptr)
        for (; i + 1 < size && text[i] != '\0'; i++)
            dest[i] = text[i];
    dest[i] = '\0';
}

inline bool http_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

/* Copies the first word of text (up to a space, tab, LF or NUL), cut as above. */
inline void http_copy_word(char *dest, size_t size, const char *text) {
    size_t i = 0;
    if (text != nullptr)
        for (; i + 1 < size && text[i] != '\0' && !http_is_blank(text[i]); i++)
            dest[i] = text[i];
    dest[i] = '\0';
}

#endif
