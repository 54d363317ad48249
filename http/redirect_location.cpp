/*
 * Strict resolution of a Location value (see the header). The value is read
 * in one pass: scheme, then authority, then path; every part is checked
 * before it is copied, and every copy is bounded by its field.
 */
#include "http/redirect_location.h"

#include <cstring>

namespace {

// Written out as ASCII ranges, so the process locale can't widen what passes as a letter in a host
// or scheme.
int is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

/* 1 when text starts with prefix, letters compared without case. */
int starts_with_nocase(const char *text, const char *prefix) {
    // Only text is lowered, so prefix must already be lower case. A text shorter than prefix
    // mismatches at its NUL, which ends the reading there.
    for (; *prefix != '\0'; text++, prefix++)
        if (lower(*text) != *prefix)
            return 0;
    return 1;
}

// Returns 0 so that a check can report its reason and fail in one return statement.
int refuse(const char **why, const char *text) {
    if (why != nullptr)
        *why = text;
    return 0;
}

/* Copies n bytes of text into dest[size]; 0 when they do not fit. */
int copy_bounded(char *dest, size_t size, const char *text, size_t n) {
    // Equality fails too, because the NUL needs a byte: a 256-byte field takes at most 255
    // characters.
    if (n >= size)
        return 0;
    memcpy(dest, text, n);
    dest[n] = '\0';
    return 1;
}

/* Parses "host[:port]" of length n into *next (default_port without a port). */
int parse_authority(const char *text, size_t n, int32_t default_port, http_request_target *next,
                    const char **why) {
    // The text runs on past n into the path, so the scan is bounded by n and not by a NUL.
    size_t host_length = 0;
    while (host_length < n && text[host_length] != ':')
        host_length++;
    if (host_length == 0)
        return refuse(why, "no host");
    if (host_length >= sizeof next->host)
        return refuse(why, "host too long");
    for (size_t i = 0; i < host_length; i++) {
        char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '-')
            return refuse(why, "a host with characters other than letters, digits, '.' and '-'");
    }
    if (text[0] == '-' || text[0] == '.')
        return refuse(why, "a host starting with '-' or '.'");
    // Kept when there is no colon, and also when nothing follows it, as in "host:".
    int32_t port = default_port;
    if (host_length < n) {
        const char *digits = text + host_length + 1;
        size_t count = n - host_length - 1;
        if (count > 0) {
            // Five digits keep the sum at or below 99999, far from overflow. Leading zeros count:
            // "00080" gives 80, "000080" is refused.
            if (count > 5)
                return refuse(why, "a bad port");
            port = 0;
            for (size_t i = 0; i < count; i++) {
                if (!is_digit(digits[i]))
                    return refuse(why, "a bad port");
                port = port * 10 + (digits[i] - '0');
            }
            // Catches 0 and the five-digit values from 65536 to 99999.
            if (port < 1 || port > 65535)
                return refuse(why, "a bad port");
        }
    }
    // Written only after host and port have both passed, so a refusal leaves *next as it was.
    for (size_t i = 0; i < host_length; i++)
        next->host[i] = lower(text[i]);
    next->host[host_length] = '\0';
    next->port = port;
    return 1;
}

/* Length of a scheme ("name:") at the start of text, 0 when there is none. */
size_t scheme_length(const char *text) {
    // A character such as '/' ends the scan before a later colon, so "a/b:c" has no scheme and
    // counts as a relative path, while "localhost:80/x" yields 9 and is then refused as an unknown
    // scheme.
    if (!is_alpha(text[0]))
        return 0;
    size_t i = 1;
    while (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
           text[i] == '.')
        i++;
    return text[i] == ':' ? i : 0;
}

} // namespace

int http_is_redirect_status(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int http_set_request_target(http_request_target *target, int32_t use_tls, const char *host,
                            int32_t port, const char *path) {
    // host and path must not be null, and their characters are not checked here. When 0 is
    // returned, *target may already be partly overwritten.
    target->use_tls = use_tls;
    target->port = port;
    return copy_bounded(target->host, sizeof target->host, host, strlen(host)) &&
           copy_bounded(target->path, sizeof target->path, path, strlen(path));
}

int http_resolve_redirect(const char *location, const http_request_target *current,
                          http_request_target *next, const char **why) {
    if (location == nullptr || location[0] == '\0')
        return refuse(why, "an empty Location");
    size_t length = 0;
    // Stops at '#', so a fragment is neither checked nor counted; "#top" leaves length 0 and is
    // refused below.
    for (; location[length] != '\0' && location[length] != '#'; length++) {
        unsigned char c = static_cast<unsigned char>(location[length]);
        if (c < 0x21 || c > 0x7e)
            return refuse(why, "bytes outside printable ASCII");
        if (length >= HTTP_LOCATION_SIZE)
            return refuse(why, "a Location too long");
    }
    if (length == 0)
        return refuse(why, "an empty Location");

    /* Work on a copy: next may be current. */
    http_request_target result = *current;
    // rest and rest_length advance together. A dropped fragment may still follow the last counted
    // byte, so later copies go by rest_length and not by a NUL.
    const char *rest = location;
    size_t rest_length = length;
    size_t scheme = scheme_length(location);
    if (scheme > 0) {
        if (scheme == 4 && starts_with_nocase(location, "http:"))
            result.use_tls = 0;
        else if (scheme == 5 && starts_with_nocase(location, "https:"))
            result.use_tls = 1;
        else
            return refuse(why, "a scheme other than http and https");
        rest += scheme + 1;
        rest_length -= scheme + 1;
        if (rest_length < 2 || rest[0] != '/' || rest[1] != '/')
            return refuse(why, "an absolute URL without an authority");
    }
    // Reached with or without a scheme; without one, result still has the current request's
    // use_tls.
    if (rest_length >= 2 && rest[0] == '/' && rest[1] == '/') {
        const char *authority = rest + 2;
        size_t n = 0;
        while (n < rest_length - 2 && authority[n] != '/' && authority[n] != '?')
            n++;
        // The host and port checks would refuse both characters as well; looking first gives the
        // more exact reason.
        for (size_t i = 0; i < n; i++) {
            if (authority[i] == '@')
                return refuse(why, "user information in the URL");
            if (authority[i] == '[')
                return refuse(why, "an IPv6 address");
        }
        // The default port follows the scheme, not the current port: "//h/x" seen from an https
        // request on port 8443 goes to 443.
        if (!parse_authority(authority, n, result.use_tls ? 443 : 80, &result, why))
            return 0;
        rest = authority + n;
        // Takes off the two slashes and the authority: "//h:8080/a?b" is 12 long with n = 6,
        // leaving "/a?b" with length 4.
        rest_length -= n + 2;
        if (rest_length == 0) {
            strcpy(result.path, "/");
        } else if (rest[0] == '?') {
            if (!copy_bounded(result.path, sizeof result.path, "/", 1) ||
                rest_length + 1 >= sizeof result.path)
                return refuse(why, "a Location too long");
            memcpy(result.path + 1, rest, rest_length);
            result.path[rest_length + 1] = '\0';
        } else if (!copy_bounded(result.path, sizeof result.path, rest, rest_length)) {
            return refuse(why, "a Location too long");
        }
    } else if (rest[0] == '/') {
        if (!copy_bounded(result.path, sizeof result.path, rest, rest_length))
            return refuse(why, "a Location too long");
    } else {
        /* Relative: beside the current path (before its query), or the
         * current path with another query. */
        size_t base = strcspn(current->path, "?");
        // With the current path "/a/b?x=1" base starts at 4. "?y=2" keeps it and gives "/a/b?y=2";
        // "c" moves it back to 3, just after the slash, and gives "/a/c".
        if (rest[0] != '?') {
            while (base > 0 && current->path[base - 1] != '/')
                base--;
        }
        // base is 0 when the current path offers nothing to build on, such as a name without a
        // slash. The sum must stay below the size to leave room for the NUL.
        if (base == 0 || base + rest_length >= sizeof result.path)
            return refuse(why, "a Location too long");
        memcpy(result.path, current->path, base);
        memcpy(result.path + base, rest, rest_length);
        result.path[base + rest_length] = '\0';
    }
    // Tested on the finished result, before *next is written. Forms without a scheme inherit
    // use_tls, so only an explicit "http:" can fail here; going from http to https is allowed.
    if (current->use_tls && !result.use_tls)
        return refuse(why, "a move from https to http");
    *next = result;
    return 1;
}
