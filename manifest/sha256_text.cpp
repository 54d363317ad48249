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

int32_t kvu_sha256_from_hex(const char *hex, unsigned char digest[KVU_SHA256_SIZE]) {
    for (int i = 0; i < 2 * KVU_SHA256_SIZE; i++) {
        char c = hex[i];
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0)
            return 0;
        if (i % 2 == 0)
            digest[i / 2] = (unsigned char)(value << 4);
        else
            digest[i / 2] |= (unsigned char)value;
    }
    return 1;
}
