/*
 * The target of an HTTP redirect: a response's Location value resolved
 * against the request it answers, strictly.
 *
 * Accepted forms: an absolute "http://" or "https://" URL, a scheme-relative
 * "//authority/path", an absolute path "/path", a query "?query" and a
 * relative path "name" (taken beside the current path's last '/'). A fragment
 * ("#...") is dropped. The authority is a host of letters, digits, '.' and
 * '-' (at most HTTP_REDIRECT_HOST_SIZE - 1 of them, lower-cased), optionally
 * followed by ":port" (1 to 65535; the scheme's 80 or 443 without it). Refused:
 * any byte outside 0x21-0x7E, another scheme, user information ('@'), an
 * IPv6 literal, an empty or malformed host or port, a result longer than its
 * field, and a move from https to http. So nothing from the server reaches
 * the request line or the Host line unchecked.
 */
#ifndef VELLMORA_HTTP_REDIRECT_LOCATION_H
#define VELLMORA_HTTP_REDIRECT_LOCATION_H

#include <cstdint>

#include "http/http_data_processor.h"

enum { HTTP_REDIRECT_HOST_SIZE = 256 };

/* Where a request goes: scheme, host text (also the Host line), port, path. */
struct http_request_target {
    int32_t use_tls;
    int32_t port; /* host byte order */
    char host[HTTP_REDIRECT_HOST_SIZE];
    char path[HTTP_LOCATION_SIZE];
};

/* Fills *target with current and the path; 0 when either text does not fit. */
int http_set_request_target(http_request_target *target, int32_t use_tls, const char *host,
                            int32_t port, const char *path);

/*
 * Resolves location against *current into *next (which may be current
 * itself). 1 when sound; 0 when refused, with *why (when not null) pointing
 * to a short constant text saying which rule refused it.
 */
int http_resolve_redirect(const char *location, const http_request_target *current,
                          http_request_target *next, const char **why);

/* 1 for the statuses followed as redirects of a GET: 301, 302, 303, 307, 308. */
int http_is_redirect_status(int32_t status);

#endif
