/*
 * Word helpers shared by the command line, the HTTP reader and the cookie
 * parser. All of them read at most 400 characters of a word, so a hostile
 * header cannot make them walk far.
 */
#include "support/words.h"

#include <cstdlib>

#include "support/diag.h"

enum { WORD_LIMIT = 400 };

static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

static char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

/* Lower-cases A-Z and turns word separators into NUL. */
static char word_char(char c) {
    return is_blank(c) ? '\0' : fold(c);
}

// Steps over leading blanks, one word and the blanks after it, so "  a b" yields "b"; null means
// no further word.
const char *next_arg(const char *text) {
    if (text == nullptr) {
        diag_print("Error in next_arg(), NULL pointer passed in.", DIAG_TRACE);
        return nullptr;
    }
    while (is_blank(*text))
        text++;
    if (*text == '\0')
        return nullptr;
    while (*text != '\0' && !is_blank(*text))
        text++;
    while (is_blank(*text))
        text++;
    return *text != '\0' ? text : nullptr;
}

// Both words must end at the same index: "Foo bar" equals "foo", but "foo" fails against "food"
// where NUL meets 'd'. Words with no end within WORD_LIMIT characters count as different.
int word_equals(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return 0;
    for (int i = 0; i < WORD_LIMIT; i++) {
        char ca = word_char(a[i]);
        char cb = word_char(b[i]);
        if (ca != cb)
            return 0;
        if (ca == '\0')
            return 1;
    }
    return 0;
}

int word_in_list(const char *word, const char *list) {
    if (word == nullptr || list == nullptr)
        return 0;
    const char *item = list;
    // Without this skip, word_equals would take a leading blank as an empty item.
    while (is_blank(*item))
        item++;
    while (item != nullptr && *item != '\0') {
        if (word_equals(word, item))
            return 1;
        item = next_arg(item);
    }
    return 0;
}

// Returns the length of word when text begins with it, ignoring ASCII case: "ab" against "ABc"
// gives 2, although the text's own word goes on.
int word_prefix_length(const char *word, const char *text) {
    if (word == nullptr || text == nullptr || word[0] == '\0')
        return 0;
    if (fold(word[0]) != fold(text[0]))
        return 0;
    for (int i = 1; i < WORD_LIMIT; i++) {
        char cw = word[i];
        if (cw == '\0' || is_blank(cw))
            return i;
        // A text that ends early fails here on its NUL, so nothing past it is read.
        if (fold(cw) != fold(text[i]))
            return 0;
    }
    return 0;
}

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int parse_int(const char *text, int32_t *out) {
    if (text == nullptr)
        return 0;
    // Checked first because atoi also returns 0 for text without a number. Leading blanks are
    // refused; trailing characters are not, so "12ab" gives 12.
    bool ok = is_digit(text[0]) || (text[0] == '-' && is_digit(text[1])) || text[0] == '+';
    if (!ok)
        return 0;
    int32_t value = atoi(text);
    if (out != nullptr)
        *out = value;
    return 1;
}
