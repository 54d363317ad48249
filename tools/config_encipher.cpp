/*
 * config_encipher: the build-time tool that turns one launcher's settings
 * into the C++ source of its embedded configuration.
 *
 *   config_encipher SETTINGS_FILE OUTPUT_SOURCE
 *
 * SETTINGS_FILE has one line per setting, "field|label|value", where field
 * is one of server_name, server_port, root_path, update_list_name, key,
 * validity and public_key, label is the build option a person sets (named in
 * every error message), and value is the rest of the line. key and validity
 * are 32 hex digits each. public_key is optional: the path of the publisher's
 * Ed25519 public key as a PEM file, or empty; its raw 32 bytes are written
 * as build_update_public_key (null without one). The tool lays out the plain record, enciphers it
 * with the launcher's own qerl_trivial_crypt_block (compiled from the same source), deciphers it
 * again as a self-check, and writes the key bytes, the validity value, the enciphered record and
 * the plain port. The clear texts never reach the output. Exit status 0 on success, 1 with a
 * message on stderr.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "launcher/config_record.h"
#include "launcher/trivial_crypt.h"

namespace {

struct setting {
    const char *field;
    std::string label;
    std::string value;
    bool seen;
    bool optional;
};

enum {
    SERVER_NAME,
    SERVER_PORT,
    ROOT_PATH,
    UPDATE_LIST_NAME,
    KEY,
    VALIDITY,
    PUBLIC_KEY,
    SETTING_COUNT
};

setting settings[SETTING_COUNT] = {
    {"server_name", "", "", false, false}, {"server_port", "", "", false, false},
    {"root_path", "", "", false, false},   {"update_list_name", "", "", false, false},
    {"key", "", "", false, false},         {"validity", "", "", false, false},
    {"public_key", "", "", false, true},
};

enum { PUBLIC_KEY_SIZE = 32 }; /* raw Ed25519 public key */

int fail(const std::string &text) {
    fprintf(stderr, "config_encipher: %s\n", text.c_str());
    return 1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* 32 hex digits into 16 bytes; false when the text is anything else. */
bool parse_hex16(const std::string &text, unsigned char out[16]) {
    if (text.size() != 32)
        return false;
    for (int i = 0; i < 16; i++) {
        int high = hex_digit(text[size_t(2 * i)]), low = hex_digit(text[size_t(2 * i + 1)]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

bool read_settings(const char *path, std::string *error) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        *error = std::string("cannot read settings file '") + path + "'";
        return false;
    }
    std::string line;
    int c;
    bool ok = true;
    while (ok) {
        line.clear();
        while ((c = fgetc(file)) != EOF && c != '\n')
            line.push_back(char(c));
        if (line.empty() && c == EOF)
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t bar1 = line.find('|');
        size_t bar2 = bar1 == std::string::npos ? bar1 : line.find('|', bar1 + 1);
        if (bar2 == std::string::npos) {
            *error = "malformed settings line '" + line + "'";
            ok = false;
            break;
        }
        std::string field = line.substr(0, bar1);
        bool known = false;
        for (setting &s : settings) {
            if (field == s.field) {
                s.label = line.substr(bar1 + 1, bar2 - bar1 - 1);
                s.value = line.substr(bar2 + 1);
                s.seen = known = true;
            }
        }
        if (!known) {
            *error = "unknown setting '" + field + "'";
            ok = false;
        }
    }
    fclose(file);
    for (int i = 0; ok && i < SETTING_COUNT; i++) {
        if (!settings[i].seen && !settings[i].optional) {
            *error = std::string("setting '") + settings[i].field + "' missing";
            ok = false;
        }
    }
    return ok;
}

/* Checks that a text fits its field (one byte is its NUL). */
bool check_fits(const setting &s, size_t field_size, std::string *error) {
    if (s.value.size() < field_size && s.value.find('\0') == std::string::npos)
        return true;
    *error = s.label + " is " + std::to_string(s.value.size()) + " characters long; at most " +
             std::to_string(field_size - 1) + " fit";
    return false;
}

/* Reads an Ed25519 public key from a PEM file into its raw 32 bytes. */
bool read_public_key(const setting &s, unsigned char out[PUBLIC_KEY_SIZE], std::string *error) {
    FILE *file = fopen(s.value.c_str(), "rb");
    if (file == nullptr) {
        *error = s.label + ": cannot read the public key file '" + s.value + "'";
        return false;
    }
    EVP_PKEY *key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    size_t length = PUBLIC_KEY_SIZE;
    bool ok = key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
              EVP_PKEY_get_raw_public_key(key, out, &length) == 1 && length == PUBLIC_KEY_SIZE;
    EVP_PKEY_free(key);
    if (!ok)
        *error = s.label + ": '" + s.value + "' is not an Ed25519 public key in PEM form";
    return ok;
}

void write_bytes(FILE *out, const char *name, const char *size_name, const unsigned char *bytes,
                 int count) {
    fprintf(out, "const unsigned char %s[%s] = {", name, size_name);
    for (int i = 0; i < count; i++)
        fprintf(out, "%s0x%02x,", i % 12 == 0 ? "\n    " : " ", bytes[i]);
    fprintf(out, "\n};\n\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3)
        return fail("usage: config_encipher SETTINGS_FILE OUTPUT_SOURCE");
    std::string error;
    if (!read_settings(argv[1], &error))
        return fail(error);

    if (!check_fits(settings[SERVER_NAME], CONFIG_SERVER_NAME_SIZE, &error) ||
        !check_fits(settings[ROOT_PATH], CONFIG_ROOT_PATH_SIZE, &error) ||
        !check_fits(settings[UPDATE_LIST_NAME], CONFIG_UPDATE_LIST_NAME_SIZE, &error))
        return fail(error);

    const std::string &port_text = settings[SERVER_PORT].value;
    char *port_end = nullptr;
    long port = strtol(port_text.c_str(), &port_end, 10);
    if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
        *port_end != '\0' || port < 1 || port > 65535)
        return fail(settings[SERVER_PORT].label + " must be a port number from 1 to 65535, not '" +
                    port_text + "'");

    unsigned char key_bytes[CONFIG_KEY_SIZE], validity[CONFIG_VALIDITY_SIZE];
    if (!parse_hex16(settings[KEY].value, key_bytes))
        return fail(settings[KEY].label + " must be 32 hexadecimal characters");
    if (!parse_hex16(settings[VALIDITY].value, validity))
        return fail(settings[VALIDITY].label + " must be 32 hexadecimal characters");

    config_record plain;
    if (!build_config_record(&plain, validity, settings[SERVER_NAME].value.c_str(),
                             settings[ROOT_PATH].value.c_str(),
                             settings[UPDATE_LIST_NAME].value.c_str()))
        return fail("cannot lay out the configuration record");

    bounded_string key_text;
    format_config_key_text(key_bytes, &key_text);
    unsigned char enciphered[CONFIG_RECORD_SIZE];
    if (qerl_trivial_crypt_block(enciphered, sizeof enciphered,
                                 reinterpret_cast<const unsigned char *>(&plain), sizeof plain,
                                 key_text.text) != CONFIG_RECORD_SIZE)
        return fail("enciphering the configuration record failed");

    unsigned char public_key[PUBLIC_KEY_SIZE];
    bool has_public_key = !settings[PUBLIC_KEY].value.empty();
    if (has_public_key && !read_public_key(settings[PUBLIC_KEY], public_key, &error))
        return fail(error);

    config_material material = {key_bytes, validity, enciphered, int32_t(port)};
    config_record check;
    if (!decipher_config_record_from(&material, &check) || memcmp(&check, &plain, sizeof plain))
        return fail("the enciphered record does not decipher back to the settings");

    std::string temp_path = std::string(argv[2]) + ".tmp";
    FILE *out = fopen(temp_path.c_str(), "wb");
    if (out == nullptr)
        return fail("cannot write '" + temp_path + "'");
    fprintf(out, "/* Generated by config_encipher at build time; do not edit. */\n"
                 "#include \"launcher/config_record.h\"\n"
                 "#include \"launcher/update_public_key.h\"\n\n");
    write_bytes(out, "config_key_bytes", "CONFIG_KEY_SIZE", key_bytes, CONFIG_KEY_SIZE);
    write_bytes(out, "config_validity_value", "CONFIG_VALIDITY_SIZE", validity,
                CONFIG_VALIDITY_SIZE);
    write_bytes(out, "enciphered_config_record", "CONFIG_RECORD_SIZE", enciphered,
                CONFIG_RECORD_SIZE);
    fprintf(out, "const int32_t config_server_port = %ld;\n\n", port);
    fprintf(out,
            "const config_material build_config_material = {\n"
            "    config_key_bytes, config_validity_value, enciphered_config_record, %ld};\n",
            port);
    if (has_public_key) {
        write_bytes(out, "update_public_key_bytes", "32", public_key, PUBLIC_KEY_SIZE);
        fprintf(out, "const unsigned char *const build_update_public_key = "
                     "update_public_key_bytes;\n");
    } else {
        fprintf(out, "const unsigned char *const build_update_public_key = nullptr;\n");
    }
    int closed = fclose(out);
    if (closed != 0 || rename(temp_path.c_str(), argv[2]) != 0) {
        remove(temp_path.c_str());
        return fail(std::string("cannot write '") + argv[2] + "'");
    }
    return 0;
}
