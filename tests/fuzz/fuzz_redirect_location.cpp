/*
 * Fuzz target: http_resolve_redirect. The bytes are a Location value (cut at
 * the first NUL), resolved against a fixed https request and a fixed http
 * one. Whatever is accepted must be a target the request writer can send as
 * it is: a host of letters, digits, '.' and '-', a port from 1 to 65535, a
 * path starting with '/' of printable ASCII only, every field terminated
 * within its array, and never a move from https to http.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/redirect_location.h"

static void check(const http_request_target &current, const char *location) {
    http_request_target next;
    const char *why = nullptr;
    if (!http_resolve_redirect(location, &current, &next, &why)) {
        if (why == nullptr)
            abort();
        return;
    }
    if (strnlen(next.host, sizeof next.host) >= sizeof next.host ||
        strnlen(next.path, sizeof next.path) >= sizeof next.path)
        abort();
    if (next.host[0] == '\0' || next.path[0] != '/' || next.port < 1 || next.port > 65535)
        abort();
    for (const char *p = next.host; *p != '\0'; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '.' || *p == '-'))
            abort();
    for (const char *p = next.path; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7e)
            abort();
    if (current.use_tls && !next.use_tls)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *location = static_cast<char *>(malloc(size + 1));
    memcpy(location, data, size);
    location[size] = '\0';
    http_request_target secure, plain;
    http_set_request_target(&secure, 1, "updates.example", 443, "/vellmora/update_list.gz");
    http_set_request_target(&plain, 0, "127.0.0.1", 8080, "/a/b?c");
    check(secure, location);
    check(plain, location);
    free(location);
    return 0;
}
