/*
 * qerl_trivial_crypt_block: the program's own keystream cipher over SHA-256.
 *
 * The key text enters only through its digest: frame_key is the 64-digit
 * lowercase hex form of SHA-256(key text). Byte i of the output is byte i of
 * the input XOR byte (i mod 32) of SHA-256(frame_key ":" n ":"), where n is
 * i div 32 in decimal. Enciphering and deciphering are the same call, and
 * any key length works (the empty key too).
 *
 * Everything lives on the stack; no heap, no state between calls. The digests
 * come from OpenSSL's EVP SHA-256 (FIPS 180-4).
 */
#ifndef VELLMORA_LAUNCHER_TRIVIAL_CRYPT_H
#define VELLMORA_LAUNCHER_TRIVIAL_CRYPT_H

#include <cstddef>
#include <cstdint>

enum { QERL_SHA256_SIZE = 32 };

/*
 * Writes src_size bytes to dest and returns src_size. Returns 0 when key or
 * src is null (level-2 diagnostic, key checked first), when src_size <= 0
 * (nothing written), when dest_size < src_size (level-2 diagnostic naming
 * dest_size, the first dest_size bytes written), or when a digest fails.
 */
int32_t qerl_trivial_crypt_block(unsigned char *dest, int32_t dest_size, const unsigned char *src,
                                 int32_t src_size, const char *key);

/* SHA-256 of size bytes at data into digest; 1 on success, 0 on failure. */
int qerl_sha256(const void *data, size_t size, unsigned char digest[QERL_SHA256_SIZE]);

#endif
