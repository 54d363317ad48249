/*
 * escaped_text: text from outside (a server's names, header lines, reasons)
 * shown on the player's terminal without ever acting on it.
 *
 * Every byte outside printable ASCII (0x20..0x7E) is shown as the four
 * characters \xHH (two uppercase hex digits): control bytes (escape, carriage
 * return, tab, backspace, DEL) and every byte from 0x80 up, so no terminal
 * sequence and no UTF-8 trick (a bidirectional override, a C1 control)
 * reaches the terminal. Printable ASCII, the backslash included, is shown as
 * it is, and so is the line feed: it only ends a line, and outside text never
 * holds one (heads and lists are cut into lines at it), while this program's
 * own messages may. One rule for every byte, the same at every place that
 * prints outside text.
 *
 * The escaped form of a byte is at most ESCAPED_TEXT_BYTE_MAX characters, so
 * a text of n bytes escapes to at most 4n characters.
 */
#ifndef VELLMORA_SUPPORT_ESCAPED_TEXT_H
#define VELLMORA_SUPPORT_ESCAPED_TEXT_H

#include <cstdint>
#include <cstdio>

enum { ESCAPED_TEXT_BYTE_MAX = 4 };

/* 1 when byte c is shown as it is, 0 when it is shown as \xHH. */
int32_t escaped_text_is_plain(unsigned char c);

/* Writes the escaped form of the NUL-terminated text to out (null text: nothing).
   Returns 1, or 0 when a write failed. */
int32_t write_escaped_text(FILE *out, const char *text);

/* Writes the escaped form of text into dest (capacity bytes, > 0), always
   terminated; an escape that would not fit whole is dropped with everything
   after it. Returns the characters written, terminator excluded. */
int32_t escape_text(const char *text, char *dest, int32_t capacity);

#endif
