/*
 * SHA-256 hash texts of records (see the header).
 */
#include "manifest/sha256_text.h"

#include <cstring>

int32_t kvu_is_sha256_hash_text(const char *hash) {
    if (hash == nullptr)
        return 0;
    int32_t i = 0;
    for (; hash[i] != '\0'; i++) {
        char c = hash[i];
        if (i >= KVU_SHA256_HEX_LENGTH || !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
    }
    return i == KVU_SHA256_HEX_LENGTH;
}

void kvu_sha256_hex(const unsigned char digest[KVU_SHA256_SIZE], char out[65]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < KVU_SHA256_SIZE; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[KVU_SHA256_HEX_LENGTH] = '\0';
}

namespace {

/* The value of each lowercase hex digit; 16 (never a digit's value) for
 * every other byte. A table: the publisher decodes a digest per record of a
 * state of a million files. */
struct hex_digit_table {
    unsigned char value[256];
    hex_digit_table() {
        memset(value, 16, sizeof value);
        for (int c = '0'; c <= '9'; c++)
            value[c] = (unsigned char)(c - '0');
        for (int c = 'a'; c <= 'f'; c++)
            value[c] = (unsigned char)(c - 'a' + 10);
    }
};
const hex_digit_table hex_digits;

} // namespace

int32_t kvu_sha256_from_hex(const char *hex, unsigned char digest[KVU_SHA256_SIZE]) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(hex);
    /* Stops at the first byte that is not a digit, so a shorter string is
     * never read past its terminator. */
    for (int i = 0; i < KVU_SHA256_SIZE; i++) {
        unsigned high = hex_digits.value[in[2 * i]];
        if (high == 16)
            return 0;
        unsigned low = hex_digits.value[in[2 * i + 1]];
        if (low == 16)
            return 0;
        digest[i] = (unsigned char)((high << 4) | low);
    }
    return 1;
}
