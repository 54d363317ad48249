/*
 * utf8_text: the well-formed UTF-8 reader (see the header).
 */
#include "support/utf8_text.h"

static bool continues(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

int32_t utf8_character(const char *text, uint32_t *code_point) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    unsigned char lead = p[0];
    if (lead == 0)
        return 0;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    int32_t length;
    uint32_t c;
    /* The second byte's range that rules out overlong forms, surrogates and
     * values past U+10FFFF (Unicode table 3-7). */
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0; /* a continuation byte, C0, C1 or F5..FF as a lead */
    }
    if (p[1] < low || p[1] > high)
        return 0;
    /* Each byte is checked before the next is read: the NUL stops the walk. */
    for (int32_t i = 1; i < length; i++) {
        if (!continues(p[i]))
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    *code_point = c;
    return length;
}

int32_t utf8_is_valid(const char *text) {
    return utf8_utf16_length(text) >= 0 ? 1 : 0;
}

int64_t utf8_utf16_length(const char *text) {
    int64_t units = 0;
    while (*text != '\0') {
        uint32_t c = 0;
        int32_t length = utf8_character(text, &c);
        if (length == 0)
            return -1;
        units += c > 0xFFFF ? 2 : 1;
        text += length;
    }
    return units;
}
