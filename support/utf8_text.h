/*
 * utf8_text: reading UTF-8 as the Unicode standard defines it (well-formed
 * sequences only, table 3-7), for the places that must tell a real
 * character from bytes that only look like one: what the terminal may show,
 * and what the publisher warns about.
 *
 * Well-formed: one lead byte and its continuation bytes (0x80..0xBF), in the
 * shortest form, no surrogate (U+D800..U+DFFF), nothing past U+10FFFF.
 */
#ifndef VELLMORA_SUPPORT_UTF8_TEXT_H
#define VELLMORA_SUPPORT_UTF8_TEXT_H

#include <cstddef>
#include <cstdint>

/*
 * Reads the character that starts the NUL-terminated text: its length in
 * bytes (1..4) and its value in *code_point; 0 when the bytes there are not
 * a well-formed character (or text is empty). Reads no byte past the NUL.
 */
int32_t utf8_character(const char *text, uint32_t *code_point);

/* 1 when all of the NUL-terminated text is well-formed UTF-8. */
int32_t utf8_is_valid(const char *text);

/*
 * The length of well-formed UTF-8 text in UTF-16 code units (what Windows
 * counts in a path: a character past U+FFFF counts two); -1 when the text
 * is not well-formed.
 */
int64_t utf8_utf16_length(const char *text);

#endif
