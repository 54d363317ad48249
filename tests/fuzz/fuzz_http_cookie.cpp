/*
 * Fuzz target: parse_cookie_header. Byte 0 is the length of a cookie prefix
 * taken from the bytes that follow (cut to the prefix field); the rest is the
 * Cookie value, NUL-terminated in an exact-size copy. Stored records must
 * keep their fields terminated within their arrays.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/http_data_processor.h"
#include "support/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    diag_set_mask(0x1ff);
    if (size < 1)
        return 0;
    size_t prefix_length = data[0] % HTTP_COOKIE_PREFIX_SIZE;
    data++;
    size--;
    if (prefix_length > size)
        prefix_length = size;

    qerl_http_data_processor_oline p;
    memcpy(p.cookie_prefix, data, prefix_length);
    p.cookie_prefix[prefix_length] = '\0';
    data += prefix_length;
    size -= prefix_length;

    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    int32_t count = p.parse_cookie_header(text);
    free(text);

    int32_t stored = 0;
    for (const qerl_http_cookie *c = p.rx_cookies; c != nullptr; c = c->next, stored++) {
        if (strnlen(c->key, sizeof c->key) >= sizeof c->key ||
            strnlen(c->value, sizeof c->value) >= sizeof c->value ||
            strnlen(c->domain, sizeof c->domain) >= sizeof c->domain)
            abort();
    }
    if (count < 0 || stored > count)
        abort();
    return 0;
}
