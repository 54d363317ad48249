/*
 * escaped_text: text from outside (a server's names, header lines, reasons)
 * shown on the player's terminal without ever acting on it.
 *
 * Printable text is shown as it is: printable ASCII (0x20..0x7E, the
 * backslash included) and every well-formed UTF-8 character of a script,
 * so a player reads "Données/éclair.pak" or "地图/城市.dat" as the publisher
 * wrote it. Everything that could act on a terminal or mislead a reader is
 * shown as the four characters \xHH per byte (two uppercase hex digits):
 *   - control bytes: C0 controls but the line feed (escape, carriage return,
 *     tab, backspace ...) and DEL;
 *   - C1 controls (U+0080..U+009F, which some terminals obey as escapes);
 *   - the invisible characters that reorder or break a line: the
 *     bidirectional marks, embeddings, overrides and isolates (U+061C,
 *     U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the line and
 *     paragraph separators (U+2028, U+2029);
 *   - every byte of a sequence that is not well-formed UTF-8: a stray or
 *     missing continuation byte, an overlong form, a surrogate, a value past
 *     U+10FFFF, a byte 0xF5..0xFF. Such a byte is escaped on its own and the
 *     next byte is looked at afresh.
 * The line feed is shown as it is: it only ends a line, and outside text
 * never holds one (heads and lists are cut into lines at it), while this
 * program's own messages may. One rule for every byte, the same at every
 * place that prints outside text.
 *
 * The escaped form of a byte is at most ESCAPED_TEXT_BYTE_MAX characters, so
 * a text of n bytes escapes to at most 4n characters.
 */
#ifndef VELLMORA_SUPPORT_ESCAPED_TEXT_H
#define VELLMORA_SUPPORT_ESCAPED_TEXT_H

#include <cstdint>
#include <cstdio>

enum { ESCAPED_TEXT_BYTE_MAX = 4 };

/* 1 when the ASCII byte c is shown as it is, 0 when it is shown as \xHH;
   0 for every byte from 0x80 up (shown as they are only as a whole
   printable UTF-8 character, see escaped_text_printable_length). */
int32_t escaped_text_is_plain(unsigned char c);

/* The length in bytes (2..4) of the well-formed, printable UTF-8 character
   that starts text, else 0 (ASCII, a control, ill-formed UTF-8). */
int32_t escaped_text_printable_length(const char *text);

/* Writes the escaped form of the NUL-terminated text to out (null text: nothing).
   Returns 1, or 0 when a write failed. */
int32_t write_escaped_text(FILE *out, const char *text);

/* Writes the escaped form of text into dest (capacity bytes, > 0), always
   terminated; an escape or a character that would not fit whole is dropped
   with everything after it. Returns the characters written, terminator
   excluded. */
int32_t escape_text(const char *text, char *dest, int32_t capacity);

#endif
