/*
 * The keystream cipher. One digest for the key, then one pad of 32 bytes per
 * frame of 32 input bytes; the pad text "<frame_key>:<n>:" is at most
 * 64 + 1 + 10 + 1 = 76 characters, so fixed buffers hold every step. Key
 * material (frame key and pad) is wiped from the stack before returning.
 */
#include "launcher/trivial_crypt.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "support/bounded_string.h"
#include "support/diag.h"

int qerl_sha256(const void *data, size_t size, unsigned char digest[QERL_SHA256_SIZE]) {
    unsigned int digest_size = 0;
    if (EVP_Digest(data, size, digest, &digest_size, EVP_sha256(), nullptr) != 1)
        return 0;
    return digest_size == QERL_SHA256_SIZE;
}

/* Lowercase hex of the 32-byte digest, high digit first; out holds 65 bytes. */
static void digest_to_hex(const unsigned char digest[QERL_SHA256_SIZE], char out[65]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < QERL_SHA256_SIZE; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[64] = '\0';
}

static void report_error(const char *text) {
    bounded_string message;
    message.append("Error in qerl_trivial_crypt_block(), ").append(text);
    diag_print(message.c_str(), DIAG_ERROR);
}

int32_t qerl_trivial_crypt_block(unsigned char *dest, int32_t dest_size, const unsigned char *src,
                                 int32_t src_size, const char *key) {
    if (key == nullptr) {
        report_error("NULL key.");
        return 0;
    }
    if (src == nullptr) {
        report_error("NULL src.");
        return 0;
    }

    unsigned char digest[QERL_SHA256_SIZE];
    char frame_key[65];
    if (!qerl_sha256(key, strlen(key), digest)) {
        report_error("SHA-256 failed.");
        return 0;
    }
    digest_to_hex(digest, frame_key);

    int32_t result = src_size > 0 ? src_size : 0;
    unsigned char frame_pad[QERL_SHA256_SIZE];
    char pad_text[96];
    int32_t frame = 0;
    /* Invariant: dest[0..i) holds src[0..i) XOR the pads of frames 0..frame-1. */
    for (int32_t i = 0; i < src_size; i++) {
        if (i >= dest_size) {
            bounded_string message;
            message.append_format("out of space in dest, dest size was only %d.", dest_size);
            report_error(message.c_str());
            result = 0;
            break;
        }
        if (i % QERL_SHA256_SIZE == 0) {
            int length = snprintf(pad_text, sizeof pad_text, "%s:%d:", frame_key, frame);
            if (!qerl_sha256(pad_text, size_t(length), frame_pad)) {
                report_error("SHA-256 failed.");
                result = 0;
                break;
            }
            if (frame == INT32_MAX) {
                report_error("frame index overflow.  Bailing.");
                result = 0;
                break;
            }
            frame++;
        }
        dest[i] = src[i] ^ frame_pad[i % QERL_SHA256_SIZE];
    }

    OPENSSL_cleanse(frame_key, sizeof frame_key);
    OPENSSL_cleanse(frame_pad, sizeof frame_pad);
    OPENSSL_cleanse(pad_text, sizeof pad_text);
    OPENSSL_cleanse(digest, sizeof digest);
    return result;
}
