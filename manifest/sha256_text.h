/*
 * The SHA-256 record of a file as lists and manifests write it: digest and
 * key sizes, the test for a SHA-256 hash text, and the hex form of a digest.
 * The signed documents beside the list are in trust/update_statement.h.
 *
 * A record whose hash text is exactly 64 lowercase hex digits is the SHA-256
 * of the file; any other hash text is an opaque version label.
 */
#ifndef VELLMORA_MANIFEST_SHA256_TEXT_H
#define VELLMORA_MANIFEST_SHA256_TEXT_H

#include <cstdint>

#include "support/bounded_string.h"

enum {
    KVU_SHA256_SIZE = 32,          /* digest bytes */
    KVU_SHA256_HEX_LENGTH = 64,    /* digest as lowercase hex, no terminator */
    KVU_LIST_PUBLIC_KEY_SIZE = 32, /* raw Ed25519 public key */
    KVU_LIST_SIGNATURE_SIZE = 64,  /* raw Ed25519 signature */
};

/* 1 when hash is exactly 64 lowercase hexadecimal characters. */
int32_t kvu_is_sha256_hash_text(const char *hash);

/* Writes the 64 lowercase hex digits of digest and a terminator into out[65]. */
void kvu_sha256_hex(const unsigned char digest[KVU_SHA256_SIZE], char out[65]);

/* The digest whose hex form is the first 64 characters of hex; 1 when they
 * are all lowercase hex digits (hex need not end there), else 0. */
int32_t kvu_sha256_from_hex(const char *hex, unsigned char digest[KVU_SHA256_SIZE]);

#endif
