/*
 * Resolving a Location: every accepted form against one current request, and
 * the refusals, each with the rule that refused it.
 */
#include "http/redirect_location.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One accepted Location and the target it must resolve to. The location is the raw header text,
// while the other four fields are compared with the resolved target one by one.
struct resolved_case {
    const char *location;
    int32_t use_tls;
    const char *host;
    int32_t port;
    const char *path;
};

// Each row is resolved against host updates.example, port 8080, path /root/dir/list.gz?v=1,
// without TLS. A relative name replaces what follows the last '/', so list2.gz?v=3 gives
// /root/dir/list2.gz?v=3, while ?v=4 replaces only the query. A URL with its own host doesn't
// inherit port 8080: without a port it gets 80 or 443 by scheme. Hosts come out in lower case,
// fragments are dropped, and a missing path becomes "/".
const resolved_case resolved[] = {
    {"/other/list.gz", 0, "updates.example", 8080, "/other/list.gz"},
    {"list2.gz?v=3", 0, "updates.example", 8080, "/root/dir/list2.gz?v=3"},
    {"?v=4", 0, "updates.example", 8080, "/root/dir/list.gz?v=4"},
    {"http://Edge-1.CDN.example/a/b", 0, "edge-1.cdn.example", 80, "/a/b"},
    {"HTTPS://edge.example:8443/x#frag", 1, "edge.example", 8443, "/x"},
    {"https://edge.example", 1, "edge.example", 443, "/"},
    {"https://edge.example?q", 1, "edge.example", 443, "/?q"},
    {"//mirror.example:81/y", 0, "mirror.example", 81, "/y"},
    {"http://127.0.0.1:9/z", 0, "127.0.0.1", 9, "/z"},
};

TEST(RedirectLocation, AcceptedFormsResolveAgainstTheRequest) {
    for (const resolved_case &c : resolved) {
        http_request_target current;
        ASSERT_TRUE(
            http_set_request_target(&current, 0, "updates.example", 8080, "/root/dir/list.gz?v=1"));
        http_request_target next;
        const char *why = nullptr;
        ASSERT_EQ(1, http_resolve_redirect(c.location, &current, &next, &why))
            << c.location << ": " << (why ? why : "");
        EXPECT_EQ(next.use_tls, c.use_tls) << c.location;
        EXPECT_STREQ(next.host, c.host) << c.location;
        EXPECT_EQ(next.port, c.port) << c.location;
        EXPECT_STREQ(next.path, c.path) << c.location;
    }
}

// A Location and the exact reason its refusal must give. The location is a std::string because two
// rows build theirs from repeated characters; an empty why marks a row that must be accepted.
struct refused_case {
    std::string location;
    int32_t from_tls;
    const char *why;
};

TEST(RedirectLocation, RefusalsNameTheirRule) {
    const refused_case refused[] = {
        {"", 0, "an empty Location"},
        {"#only", 0, "an empty Location"},
        {"/a b", 0, "bytes outside printable ASCII"},
        {"/a\r\nX-Injected: 1", 0, "bytes outside printable ASCII"},
        {"/caf\xc3\xa9", 0, "bytes outside printable ASCII"},
        {"ftp://host/x", 0, "a scheme other than http and https"},
        {"javascript:alert(1)", 0, "a scheme other than http and https"},
        {"http:/x", 0, "an absolute URL without an authority"},
        {"http://user:pw@host/x", 0, "user information in the URL"},
        {"http://[::1]/x", 0, "an IPv6 address"},
        {"http:///x", 0, "no host"},
        {"http://ho_st/x", 0, "a host with characters other than letters, digits, '.' and '-'"},
        {"http://-host/x", 0, "a host starting with '-' or '.'"},
        {"http://host:0/x", 0, "a bad port"},
        {"http://host:65536/x", 0, "a bad port"},
        {"http://host:8o/x", 0, "a bad port"},
        {"http://" + std::string(300, 'h') + "/x", 0, "host too long"},
        {"/" + std::string(HTTP_LOCATION_SIZE + 10, 'p'), 0, "a Location too long"},
        {"http://plain.example/x", 1, "a move from https to http"},
        {"//plain.example/x", 1, ""}, /* same scheme: accepted */
    };
    for (const refused_case &c : refused) {
        http_request_target current;
        ASSERT_TRUE(http_set_request_target(&current, c.from_tls, "h.example", 443, "/r/l.gz"));
        // Starting from a copy of the current target lets the last check of the loop see whether a
        // refusal wrote to the output.
        http_request_target next = current;
        const char *why = "";
        int ok = http_resolve_redirect(c.location.c_str(), &current, &next, &why);
        if (c.why[0] == '\0') {
            EXPECT_EQ(1, ok) << c.location;
            // A Location starting with "//" names a host but no scheme, so it keeps the request's
            // https and is no downgrade.
            EXPECT_EQ(next.use_tls, 1);
            continue;
        }
        EXPECT_EQ(0, ok) << c.location;
        EXPECT_STREQ(why, c.why) << c.location;
        /* A refusal leaves the target as it was. */
        EXPECT_STREQ(next.path, "/r/l.gz") << c.location;
    }
}

TEST(RedirectLocation, OnlyTheFiveRedirectStatusesAreFollowed) {
    // Going through 100 to 599 also proves that neighbours such as 300, 304 and 306 are not
    // followed.
    for (int32_t s = 100; s < 600; s++)
        EXPECT_EQ(http_is_redirect_status(s),
                  s == 301 || s == 302 || s == 303 || s == 307 || s == 308)
            << s;
}

} // namespace
