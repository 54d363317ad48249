/*
 * Authenticity of what the update server sends: the signed statement over an
 * update list, its Ed25519 check, and the SHA-256 record of a file.
 *
 * The publisher signs (Ed25519, no pre-hash) a short text statement that
 * binds the exact compressed bytes of the list to where the launcher looks
 * for it:
 *
 *     vellmora-update-list-v1\n
 *     root-path: <root path>\n
 *     list-name: <list file name>\n
 *     sha256: <64 lowercase hex digits of the compressed list>\n
 *
 * and stores the raw 64-byte signature beside the list as <list name>.sig.
 * The launcher rebuilds the statement from its own configured root path and
 * list name and the digest of the bytes it received, so a signature made for
 * one list, list name or root path verifies for no other. Neither text may
 * hold a line feed (the statement would become ambiguous); the build
 * settings and the publisher's tool refuse one.
 *
 * A record whose hash text is exactly 64 lowercase hex digits is the SHA-256
 * of the file; any other hash text is an opaque version label.
 */
#ifndef VELLMORA_UPDATER_LIST_SIGNATURE_H
#define VELLMORA_UPDATER_LIST_SIGNATURE_H

#include <cstdint>

#include "support/bounded_string.h"

enum {
    KVU_SHA256_SIZE = 32,          /* digest bytes */
    KVU_SHA256_HEX_LENGTH = 64,    /* digest as lowercase hex, no terminator */
    KVU_LIST_PUBLIC_KEY_SIZE = 32, /* raw Ed25519 public key */
    KVU_LIST_SIGNATURE_SIZE = 64,  /* raw Ed25519 signature, the whole .sig file */
};

/* File name suffix of a list's detached signature. */
#define KVU_LIST_SIGNATURE_SUFFIX ".sig"

/* 1 when hash is exactly 64 lowercase hexadecimal characters. */
int32_t kvu_is_sha256_hash_text(const char *hash);

/* Writes the 64 lowercase hex digits of digest and a terminator into out[65]. */
void kvu_sha256_hex(const unsigned char digest[KVU_SHA256_SIZE], char out[65]);

/*
 * Appends the signed statement to out (which is cleared first). 0 when a text
 * is null or holds a line feed, or the statement does not fit.
 */
int32_t kvu_build_list_statement(bounded_string *out, const char *root_path, const char *list_name,
                                 const unsigned char list_digest[KVU_SHA256_SIZE]);

/* 1 when signature is a valid Ed25519 signature of statement under public_key. */
int32_t kvu_verify_list_signature(const unsigned char public_key[KVU_LIST_PUBLIC_KEY_SIZE],
                                  const bounded_string *statement,
                                  const unsigned char signature[KVU_LIST_SIGNATURE_SIZE]);

#endif
