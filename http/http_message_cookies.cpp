/*
 * The cookie side of qerl_http_data_processor_oline: the Set-Cookie lines the
 * writer puts into a head from tx_cookies, and the parsing of a Cookie value
 * into rx_cookies for the reader. The records and their list operations are
 * in http_cookie.cpp, which knows nothing of the processor.
 */
#include "http/http_cookie.h"
#include "http/http_data_processor.h"
#include "support/bounded_string.h"
#include "support/words.h"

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
