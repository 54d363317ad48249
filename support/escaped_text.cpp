/*
 * escaped_text: the one escaping rule for outside text on the terminal (see
 * the header). Runs of shown bytes are written with one fwrite each, so
 * ordinary text costs about what printf("%s") did.
 */
#include "support/escaped_text.h"

#include <cstring>

#include "support/utf8_text.h"

static const char hex_digits[] = "0123456789ABCDEF";

int32_t escaped_text_is_plain(unsigned char c) {
    return (c >= 0x20 && c <= 0x7E) || c == '\n';
}

/* Characters a well-formed sequence may carry that still must not reach a
 * terminal as they are: C1 controls, and the invisible ones that reorder a
 * line's text (so a name could read as another) or break it. */
static bool acts_on_display(uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
           c == 0x2029;
}

int32_t escaped_text_printable_length(const char *text) {
    uint32_t c = 0;
    int32_t length = utf8_character(text, &c);
    if (length < 2 || acts_on_display(c))
        return 0;
    return length;
}

/* The number of bytes at p shown as they are: 1 for a plain ASCII byte,
 * 2..4 for a printable UTF-8 character, 0 when the byte is escaped. */
static int32_t shown_length(const unsigned char *p) {
    if (*p < 0x80)
        return escaped_text_is_plain(*p);
    return escaped_text_printable_length(reinterpret_cast<const char *>(p));
}

/* The four characters \xHH of byte c in out (no terminator). */
static void escape_byte(unsigned char c, char *out) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex_digits[c >> 4];
    out[3] = hex_digits[c & 0x0F];
}

int32_t write_escaped_text(FILE *out, const char *text) {
    if (text == nullptr)
        return 1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != '\0') {
        const unsigned char *run = p;
        for (int32_t n; *p != '\0' && (n = shown_length(p)) > 0;)
            p += n;
        size_t shown = size_t(p - run);
        if (shown > 0 && fwrite(run, 1, shown, out) != shown)
            return 0;
        if (*p == '\0')
            break;
        char escaped[ESCAPED_TEXT_BYTE_MAX];
        escape_byte(*p++, escaped);
        if (fwrite(escaped, 1, sizeof escaped, out) != sizeof escaped)
            return 0;
    }
    return 1;
}

int32_t escape_text(const char *text, char *dest, int32_t capacity) {
    if (dest == nullptr || capacity <= 0)
        return 0;
    int32_t n = 0; /* invariant: n < capacity */
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text == nullptr ? "" : text);
    while (*p != '\0') {
        int32_t shown = shown_length(p);
        if (shown > 0) {
            if (n + shown >= capacity)
                break;
            memcpy(dest + n, p, size_t(shown));
            n += shown;
            p += shown;
        } else {
            if (n + ESCAPED_TEXT_BYTE_MAX >= capacity)
                break;
            escape_byte(*p++, dest + n);
            n += ESCAPED_TEXT_BYTE_MAX;
        }
    }
    dest[n] = '\0';
    return n;
}
