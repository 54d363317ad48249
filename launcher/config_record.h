/*
 * The embedded configuration record: which update server an attempt talks
 * to. The program carries the record only enciphered (1008 bytes), together
 * with the 16 bytes its key text is formed from and the 16-byte validity
 * value that the first field of a correctly deciphered record must hold.
 * Those constants are generated per build by tools/config_encipher from the
 * build settings, so no executable holds the server name, root path or list
 * name in the clear.
 *
 * The key text is the 32 lowercase hex digits of the key bytes, high digit
 * first; it is built on the stack for each decipher and never stored.
 */
#ifndef VELLMORA_LAUNCHER_CONFIG_RECORD_H
#define VELLMORA_LAUNCHER_CONFIG_RECORD_H

#include <cstdint>

#include "support/bounded_string.h"

enum {
    CONFIG_RECORD_SIZE = 1008,
    CONFIG_KEY_SIZE = 16,
    CONFIG_VALIDITY_SIZE = 16,
    CONFIG_SERVER_NAME_SIZE = 224,
    CONFIG_ROOT_PATH_SIZE = 256,
    CONFIG_UPDATE_LIST_NAME_SIZE = 512,
};

/* Each text ends with a NUL inside its field (at most 223, 255, 511 characters). */
struct config_record {
    unsigned char validity_block[CONFIG_VALIDITY_SIZE];
    char server_name[CONFIG_SERVER_NAME_SIZE];
    char root_path[CONFIG_ROOT_PATH_SIZE];
    char update_list_name[CONFIG_UPDATE_LIST_NAME_SIZE];
};
static_assert(sizeof(config_record) == CONFIG_RECORD_SIZE, "config_record is 1008 bytes");

/* One build's configuration as the program carries it. */
struct config_material {
    const unsigned char *key_bytes;         /* CONFIG_KEY_SIZE bytes */
    const unsigned char *validity_value;    /* CONFIG_VALIDITY_SIZE bytes */
    const unsigned char *enciphered_record; /* CONFIG_RECORD_SIZE bytes */
    int32_t server_port;                    /* TCP port of the update server, plain */
};

/* Generated per executable by tools/config_encipher. */
extern const unsigned char config_key_bytes[CONFIG_KEY_SIZE];
extern const unsigned char config_validity_value[CONFIG_VALIDITY_SIZE];
extern const unsigned char enciphered_config_record[CONFIG_RECORD_SIZE];
extern const int32_t config_server_port;
/* Plain transport settings of this executable (generated transport.cpp):
 * 1 when the update server is reached over TLS (https); a CA certificate
 * file trusted besides the system's, empty except in test launchers; the
 * run's allowance of silent waiting in milliseconds. */
extern const int32_t config_server_use_tls;
extern const char config_test_trusted_ca[];
extern const int32_t config_stall_budget_ms;
extern const config_material build_config_material;

/* Appends the 32-character key text of key_bytes to out. */
void format_config_key_text(const unsigned char *key_bytes, bounded_string *out);

/*
 * Deciphers material's record into *record; 1 when its validity block equals
 * the validity value and every text ends inside its field, else 0 (wrong key,
 * damaged record, cipher failure, null arguments).
 */
int decipher_config_record_from(const config_material *material, config_record *record);

/*
 * decipher_config_record_from with this executable's own configuration.
 * Inline so that the build-time tool, which has no configuration of its own,
 * can share this file without the generated symbols.
 */
inline int decipher_config_record(config_record *record) {
    return decipher_config_record_from(&build_config_material, record);
}

/*
 * Lays out a plain record: the validity value, then the three texts, each
 * NUL-terminated and padded with NULs. 0 when a text is null or too long.
 */
int build_config_record(config_record *record, const unsigned char *validity_value,
                        const char *server_name, const char *root_path,
                        const char *update_list_name);

#endif
