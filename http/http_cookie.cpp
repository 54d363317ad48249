/*
 * Cookie records and the lists of them that a processor keeps (the
 * processor's Set-Cookie lines and Cookie parsing are in
 * http_message_cookies.cpp).
 *
 * Records are allocated one at a time and put at the front of a list, so a
 * list reads newest first. A record whose key or value was refused as too
 * long stays in its list with that field empty.
 */
#include "http/http_cookie.h"

#include <cstring>
#include <new>

#include "http/http_text.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "support/words.h"

qerl_http_cookie::qerl_http_cookie() : next(nullptr), secure(1), max_age(300) {
    key[0] = '\0';
    domain[0] = '\0';
    value[0] = '\0';
}

/* The setters' shared rule: null empties, a text of `size` characters or
   more is refused with a message and leaves the field as it was. */
static int32_t set_field(char *field, size_t size, const char *text, const char *setter) {
    if (text == nullptr) {
        field[0] = '\0';
        return 1;
    }
    if (strnlen(text, size) >= size) {
        bounded_string message;
        message.append("Error in qerl_http_cookie::")
            .append(setter)
            .append("() - incoming string '")
            .append(text)
            .append("' too long.");
        diag_print(message.c_str(), DIAG_ERROR);
        return 0;
    }
    http_copy_text(field, size, text);
    return 1;
}

int32_t qerl_http_cookie::set_key(const char *text) {
    return set_field(key, sizeof key, text, "set_key");
}

int32_t qerl_http_cookie::set_domain(const char *text) {
    return set_field(domain, sizeof domain, text, "set_domain");
}

int32_t qerl_http_cookie::set_value(const char *text) {
    return set_field(value, sizeof value, text, "set_value");
}

void add_or_update_cookie(qerl_http_cookie **list, const char *key, const char *value,
                          const char *domain, int32_t max_age, int32_t secure) {
    int32_t records = 0;
    for (qerl_http_cookie *c = *list; c != nullptr; c = c->next, records++) {
        if (word_equals(c->key, key == nullptr ? "" : key)) {
            c->set_value(value);
            c->set_domain(domain);
            c->secure = secure;
            c->max_age = max_age;
            return;
        }
    }
    /* A full list takes no new key: the peer cannot grow it, or the cost of
       the search above, without bound. */
    if (records >= HTTP_COOKIE_MAX_RECORDS)
        return;
    qerl_http_cookie *c = new (std::nothrow) qerl_http_cookie;
    if (c == nullptr)
        return;
    c->next = *list;
    *list = c;
    c->set_key(key);
    c->set_value(value);
    c->set_domain(domain);
    c->secure = secure;
    c->max_age = max_age;
}

void free_cookie_list(qerl_http_cookie **list) {
    qerl_http_cookie *c = *list;
    while (c != nullptr) {
        qerl_http_cookie *next = c->next;
        /* Cookie values may be session tokens: wipe them before release. */
        memset(c->key, 0, sizeof c->key);
        memset(c->domain, 0, sizeof c->domain);
        memset(c->value, 0, sizeof c->value);
        c->next = nullptr;
        delete c;
        c = next;
    }
    *list = nullptr;
}
