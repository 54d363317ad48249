/*
 * Deciphering and laying out the configuration record. The record is
 * deciphered into the caller's buffer; a rejected record is wiped so that no
 * half-valid texts outlive the check.
 */
#include "launcher/config_record.h"

#include <cstring>
#include <openssl/crypto.h>

#include "launcher/trivial_crypt.h"

void format_config_key_text(const unsigned char *key_bytes, bounded_string *out) {
    for (int i = 0; i < CONFIG_KEY_SIZE; i++)
        out->append_format("%02x", key_bytes[i]);
}

/* 1 when text holds a NUL within its size bytes. */
static int ends_inside(const char *text, size_t size) {
    return memchr(text, '\0', size) != nullptr;
}

int decipher_config_record_from(const config_material *material, config_record *record) {
    if (material == nullptr || record == nullptr || material->key_bytes == nullptr ||
        material->validity_value == nullptr || material->enciphered_record == nullptr)
        return 0;
    bounded_string key_text;
    format_config_key_text(material->key_bytes, &key_text);
    int32_t written =
        qerl_trivial_crypt_block(reinterpret_cast<unsigned char *>(record), CONFIG_RECORD_SIZE,
                                 material->enciphered_record, CONFIG_RECORD_SIZE, key_text.text);
    OPENSSL_cleanse(key_text.text, sizeof key_text.text);

    /*
     * A correct validity block alone does not make the texts safe to print:
     * a damaged tail could leave a field without its NUL.
     */
    int valid =
        written == CONFIG_RECORD_SIZE &&
        memcmp(record->validity_block, material->validity_value, CONFIG_VALIDITY_SIZE) == 0 &&
        ends_inside(record->server_name, sizeof record->server_name) &&
        ends_inside(record->root_path, sizeof record->root_path) &&
        ends_inside(record->update_list_name, sizeof record->update_list_name);
    if (!valid)
        OPENSSL_cleanse(record, sizeof *record);
    return valid;
}

static int copy_field(char *field, size_t size, const char *text) {
    if (text == nullptr)
        return 0;
    size_t length = strlen(text);
    if (length >= size)
        return 0;
    memset(field, 0, size);
    memcpy(field, text, length);
    return 1;
}

int build_config_record(config_record *record, const unsigned char *validity_value,
                        const char *server_name, const char *root_path,
                        const char *update_list_name) {
    if (record == nullptr || validity_value == nullptr)
        return 0;
    memset(record, 0, sizeof *record);
    memcpy(record->validity_block, validity_value, CONFIG_VALIDITY_SIZE);
    return copy_field(record->server_name, sizeof record->server_name, server_name) &&
           copy_field(record->root_path, sizeof record->root_path, root_path) &&
           copy_field(record->update_list_name, sizeof record->update_list_name, update_list_name);
}
