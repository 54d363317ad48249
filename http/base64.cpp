/*
 * Base64 through a bit accumulator: each input byte adds 8 bits, and every
 * complete 6-bit group leaves as one character. After the first byte of a
 * three-byte group one character is due, after the second one, after the
 * third two. Pending bits at the end are padded with zero bits to one more
 * character, followed by '=' so that the output is a multiple of four.
 */
#include "http/base64.h"

#include <cstring>

static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static void put(bounded_string &out, char c) {
    if (out.length < BOUNDED_STRING_MAX)
        out.append_char(c);
}

int32_t base64_append(bounded_string &out, const unsigned char *bytes, int32_t count) {
    uint32_t bits = 0; /* pending bits, right-aligned */
    int pending = 0;   /* number of pending bits: 0, 2 or 4 between bytes */
    for (int32_t i = 0; i < count && bytes != nullptr; i++) {
        bits = (bits << 8) | bytes[i];
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            put(out, base64_alphabet[(bits >> pending) & 0x3f]);
        }
        bits &= (1u << pending) - 1;
    }
    if (pending == 2) { /* one byte of the last group */
        put(out, base64_alphabet[(bits << 4) & 0x3f]);
        put(out, '=');
        put(out, '=');
    } else if (pending == 4) { /* two bytes of the last group */
        put(out, base64_alphabet[(bits << 2) & 0x3f]);
        put(out, '=');
    }
    return out.length < BOUNDED_STRING_MAX ? 1 : 0;
}

int32_t base64_append(bounded_string &out, const char *text) {
    if (text == nullptr)
        return base64_append(out, nullptr, 0);
    size_t length = strlen(text);
    if (length > size_t(INT32_MAX))
        length = size_t(INT32_MAX);
    return base64_append(out, reinterpret_cast<const unsigned char *>(text), int32_t(length));
}
