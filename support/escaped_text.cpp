/*
 * escaped_text: the one escaping rule for outside text on the terminal (see
 * the header). Runs of plain bytes are written with one fwrite each, so
 * ordinary text costs about what printf("%s") did.
 */
#include "support/escaped_text.h"

#include <cstring>

static const char hex_digits[] = "0123456789ABCDEF";

int32_t escaped_text_is_plain(unsigned char c) {
    return (c >= 0x20 && c <= 0x7E) || c == '\n';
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
        while (*p != '\0' && escaped_text_is_plain(*p))
            p++;
        size_t plain = size_t(p - run);
        if (plain > 0 && fwrite(run, 1, plain, out) != plain)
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
    for (; *p != '\0'; p++) {
        if (escaped_text_is_plain(*p)) {
            if (n + 1 >= capacity)
                break;
            dest[n++] = char(*p);
        } else {
            if (n + ESCAPED_TEXT_BYTE_MAX >= capacity)
                break;
            escape_byte(*p, dest + n);
            n += ESCAPED_TEXT_BYTE_MAX;
        }
    }
    dest[n] = '\0';
    return n;
}
