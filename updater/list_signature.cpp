/*
 * The signed statement over an update list and its Ed25519 check (see the
 * header). Verification is OpenSSL's: EVP_DigestVerify with a null digest,
 * which is plain Ed25519 over the whole statement.
 */
#include "updater/list_signature.h"

#include <cstring>
#include <openssl/evp.h>

static const char statement_head[] = "vellmora-update-list-v1\n";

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

int32_t kvu_build_list_statement(bounded_string *out, const char *root_path, const char *list_name,
                                 const unsigned char list_digest[KVU_SHA256_SIZE]) {
    out->clear();
    if (root_path == nullptr || list_name == nullptr || strchr(root_path, '\n') != nullptr ||
        strchr(list_name, '\n') != nullptr)
        return 0;
    char hex[65];
    kvu_sha256_hex(list_digest, hex);
    out->append(statement_head);
    out->append("root-path: ").append(root_path).append("\n");
    out->append("list-name: ").append(list_name).append("\n");
    out->append("sha256: ").append(hex).append("\n");
    /* A cut statement would sign less than it claims; the configuration's
     * texts are far shorter than the buffer, so this never cuts in practice. */
    size_t whole = sizeof statement_head - 1 + 11 + strlen(root_path) + 1 + 11 + strlen(list_name) +
                   1 + 8 + KVU_SHA256_HEX_LENGTH + 1;
    return size_t(out->length) == whole;
}

int32_t kvu_verify_list_signature(const unsigned char public_key[KVU_LIST_PUBLIC_KEY_SIZE],
                                  const bounded_string *statement,
                                  const unsigned char signature[KVU_LIST_SIGNATURE_SIZE]) {
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key,
                                                KVU_LIST_PUBLIC_KEY_SIZE);
    if (key == nullptr)
        return 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int32_t ok = context != nullptr &&
                 EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                 EVP_DigestVerify(context, signature, KVU_LIST_SIGNATURE_SIZE,
                                  reinterpret_cast<const unsigned char *>(statement->text),
                                  size_t(statement->length)) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}
