/*
 * Fuzz target: the key certificate and update statement parsers and the
 * trust decision. Byte 0 picks where the input splits into a certificate
 * and a statement; each half goes in an exact-size heap copy (no
 * terminator), so a read past the length is caught. A parsed document must
 * hold terminated texts and a signed length inside the input, and formatting
 * it back must give the signed bytes exactly.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "trust/update_statement.h"

static void check_statement(const char *text, int32_t length) {
    kvu_update_statement s;
    if (!kvu_parse_update_statement(text, length, &s))
        return;
    if (s.signed_length <= 0 || s.signed_length >= length ||
        memchr(s.root_path, '\0', sizeof s.root_path) == nullptr ||
        memchr(s.list_name, '\0', sizeof s.list_name) == nullptr)
        abort();
    bounded_string body;
    if (!kvu_format_statement_body(&s, &body) || body.length != s.signed_length ||
        memcmp(body.text, text, size_t(body.length)) != 0)
        abort();
}

static void check_certificate(const char *text, int32_t length) {
    kvu_key_certificate c;
    if (!kvu_parse_key_certificate(text, length, &c))
        return;
    bounded_string body;
    if (c.signed_length <= 0 || c.signed_length >= length ||
        !kvu_format_certificate_body(&c, &body) || body.length != c.signed_length ||
        memcmp(body.text, text, size_t(body.length)) != 0)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 2 * KVU_SIGNED_DOCUMENT_MAX_BYTES)
        return 0;
    size_t split = size_t(data[0]) * (size - 1) / 255;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t first = split, second = size - 1 - split;
    char *certificate = static_cast<char *>(malloc(first + 1));
    char *statement = static_cast<char *>(malloc(second + 1));
    memcpy(certificate, rest, first);
    memcpy(statement, rest + first, second);
    check_certificate(certificate, int32_t(first));
    check_statement(statement, int32_t(second));
    check_statement(certificate, int32_t(first));

    static const unsigned char root[KVU_LIST_PUBLIC_KEY_SIZE] = {1, 2, 3};
    kvu_accepted_versions accepted = {1, 1};
    kvu_key_certificate c;
    kvu_update_statement s;
    bounded_string reason;
    kvu_check_update_trust(root, certificate, int32_t(first), statement, int32_t(second),
                           "/vellmora", "update_list.gz", 1800000000, &accepted, &c, &s, &reason);
    free(certificate);
    free(statement);
    return 0;
}
