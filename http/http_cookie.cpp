/*
 * Cookie records, their two lists on the processor, the Set-Cookie line
 * format and the parsing of a Cookie value.
 *
 * Records are allocated one at a time and put at the front of a list, so a
 * list reads newest first. A record whose key or value was refused as too
 * long stays in its list with that field empty.
 */
#include "http/http_cookie.h"

#include <cstring>
#include <new>

#include "http/http_data_processor.h"
#include "http/http_text.h"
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

void qerl_http_data_processor_oline::add_set_cookie_lines(bounded_string &out) {
    for (qerl_http_cookie *c = tx_cookies; c != nullptr; c = c->next) {
        bounded_string line;
        line.append("Set-Cookie: ").append(cookie_prefix).append(c->key);
        line.append("=").append(c->value);
        line.append(";").append(" Domain=").append(c->domain).append(";");
        line.append(" Path=/;");
        line.append_format(" Max-Age=%d;", int(c->max_age));
        line.append(" HttpOnly");
        if (c->secure)
            line.append("; Secure");
        line.append("\r\n");
        out.append(line.c_str());
    }
}

int32_t qerl_http_data_processor_oline::parse_cookie_header(const char *text) {
    if (text == nullptr)
        return 0;
    int32_t count = 0;
    const char *p = text;
    while (*p != '\0') {
        bounded_string name;
        bounded_string value;
        bool in_value = false;
        while (*p != '\0') {
            char c = *p;
            if (c == ';') {
                p++;
                break;
            }
            if (c == ' ')
                break;
            p++;
            if (c == '=' && !in_value)
                in_value = true;
            else if (in_value)
                value.append_char(c);
            else
                name.append_char(c);
        }
        while (*p == ';' || *p == ' ')
            p++;
        int32_t prefix_length = 0;
        if (cookie_prefix[0] != '\0') {
            prefix_length = word_prefix_length(cookie_prefix, name.c_str());
            if (prefix_length == 0)
                continue; /* not one of this connection's cookies */
        }
        count++;
        add_or_update_cookie(&rx_cookies, name.c_str() + prefix_length, value.c_str(), nullptr, 0,
                             0);
    }
    return count;
}
