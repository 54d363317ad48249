/*
 * Word-oriented text helpers. A word ends at NUL, space, tab or newline;
 * carriage return is an ordinary character. Comparisons fold ASCII A-Z only.
 */
#ifndef VELLMORA_SUPPORT_WORDS_H
#define VELLMORA_SUPPORT_WORDS_H

#include <cstdint>

/* Start of the second whitespace-separated word of text, or null. */
const char *next_arg(const char *text);
/* 1 when the first words of a and b are equal ignoring case (400-char bound). */
int word_equals(const char *a, const char *b);
/* 1 when word equals some word of list. */
int word_in_list(const char *word, const char *list);
/* Length of word when text begins with it ignoring case, else 0. */
int word_prefix_length(const char *word, const char *text);
/* atoi-style parse after a leading digit, "-digit" or "+"; 1 on success. */
int parse_int(const char *text, int32_t *out);

#endif
