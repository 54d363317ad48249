/*
 * Cookie records: setter limits, add-or-update in a list, the Set-Cookie
 * line format and the parsing of Cookie values, on their own and through the
 * reader of a server-side processor.
 */
#include "http/http_cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_data_processor.h"
#include "tests/common/test_util.h"

namespace {

// Joins each record as key=value in link order, head first, so a comparison with the result checks
// the order of the list as well as its contents.
std::vector<std::string> pairs(const qerl_http_cookie *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(std::string(list->key) + "=" + list->value);
    return out;
}

TEST(HttpCookie, SetterLimits) {
    qerl_http_cookie c;
    EXPECT_EQ(c.secure, 1);
    EXPECT_EQ(c.max_age, 300);
    std::string k63(63, 'k');
    EXPECT_EQ(c.set_key(k63.c_str()), 1);
    EXPECT_EQ(std::string(c.key), k63);
    {
        // The inner block ends this capture before the next one starts. The message must quote the
        // refused 64-character key in full.
        captured_stdout out;
        EXPECT_EQ(c.set_key((k63 + "k").c_str()), 0);
        EXPECT_EQ(out.text(), "Error in qerl_http_cookie::set_key() - incoming string '" + k63 +
                                  "k' too long.\n");
    }
    EXPECT_EQ(std::string(c.key), k63); /* unchanged */

    std::string v255(255, 'v');
    EXPECT_EQ(c.set_value(v255.c_str()), 1);
    // Holds the messages of the refused setters below; their text is not compared.
    captured_stdout out;
    EXPECT_EQ(c.set_value((v255 + "v").c_str()), 0);
    EXPECT_EQ(c.set_domain(std::string(64, 'd').c_str()), 0);
    EXPECT_EQ(c.set_domain(std::string(63, 'd').c_str()), 1);
    // Null counts as an empty value and is accepted. The 255 characters stored above must be gone,
    // so the setter has to clear the field.
    EXPECT_EQ(c.set_value(nullptr), 1);
    EXPECT_STREQ(c.value, "");
}

TEST(HttpCookie, AddOrUpdateKeepsPlaceAndIgnoresCase) {
    qerl_http_cookie *list = nullptr;
    add_or_update_cookie(&list, "lang", "en", "a", 300, 1);
    add_or_update_cookie(&list, "theme", "dark", "b", 300, 1);
    add_or_update_cookie(&list, "LANG", "fr", "c", 60, 0);
    // A new key goes to the front, so theme precedes lang. LANG matches lang without regard to
    // case: the record keeps its place and first spelling, while value, domain, age and secure
    // flag are replaced.
    EXPECT_EQ(pairs(list), (std::vector<std::string>{"theme=dark", "lang=fr"}));
    const qerl_http_cookie *lang = list->next;
    EXPECT_STREQ(lang->domain, "c");
    EXPECT_EQ(lang->max_age, 60);
    EXPECT_EQ(lang->secure, 0);

    /* A refused key leaves the record in the list with an empty key. */
    {
        captured_stdout out;
        add_or_update_cookie(&list, std::string(80, 'x').c_str(), "1", nullptr, 0, 0);
    }
    // The 80-character key is over the limit of 63, yet the new record is already at the front and
    // still takes its value, which gives "=1".
    EXPECT_EQ(pairs(list), (std::vector<std::string>{"=1", "theme=dark", "lang=fr"}));
    free_cookie_list(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(HttpCookie, SetCookieLines) {
    qerl_http_data_processor_oline p;
    add_or_update_cookie(&p.tx_cookies, "lang", "en", "updatehost", 300, 1);
    add_or_update_cookie(&p.tx_cookies, "sid", "42", nullptr, -1, 0);
    snprintf(p.cookie_prefix, sizeof p.cookie_prefix, "app_");
    bounded_string out;
    p.add_set_cookie_lines(out);
    // Lines follow list order, newest first. The prefix is put on only when writing, a null domain
    // leaves "Domain=" empty, and a negative age is printed as it is.
    EXPECT_STREQ(out.c_str(), "Set-Cookie: app_sid=42; Domain=; Path=/; Max-Age=-1; HttpOnly\r\n"
                              "Set-Cookie: app_lang=en; Domain=updatehost; Path=/; Max-Age=300; "
                              "HttpOnly; Secure\r\n");
}

TEST(HttpCookie, ParseCookieValues) {
    struct {
        const char *prefix;
        const char *text;
        // Counts the pairs taken, not the records left: "a=1; a=2" gives 2 but stores one record.
        // With the prefix app_, id=8 is skipped and APP_x still matches, so that case also gives
        // 2.
        int32_t count;
        std::vector<std::string> stored; /* newest first */
    } cases[] = {
        {"", nullptr, 0, {}},
        {"", "", 0, {}},
        {"", "a=1; b=2", 2, {"b=2", "a=1"}},
        {"", "a=1; a=2", 2, {"a=2"}},
        {"", "x=y=z", 1, {"x=y=z"}},
        {"", "flag;;  other=\"q\"", 2, {"other=\"q\"", "flag="}},
        {"", "=x", 1, {"=x"}},
        {"", "a=b c=d", 2, {"c=d", "a=b"}},
        {"app_", "app_id=7; id=8; APP_x=9", 2, {"x=9", "id=7"}},
    };
    for (auto &c : cases) {
        // A fresh processor for each case, since parsed cookies collect in its rx_cookies list.
        qerl_http_data_processor_oline p;
        snprintf(p.cookie_prefix, sizeof p.cookie_prefix, "%s", c.prefix);
        EXPECT_EQ(p.parse_cookie_header(c.text), c.count) << (c.text ? c.text : "(null)");
        EXPECT_EQ(pairs(p.rx_cookies), c.stored) << (c.text ? c.text : "(null)");
        for (const qerl_http_cookie *k = p.rx_cookies; k != nullptr; k = k->next) {
            // Parsed records carry 0 in both fields, not the 1 and 300 a newly constructed cookie
            // starts with.
            EXPECT_EQ(k->secure, 0);
            EXPECT_EQ(k->max_age, 0);
        }
    }
}

TEST(HttpCookie, CookieLinesOfIncomingRequests) {
    qerl_http_data_processor_oline p;
    p.callback_message_received = [](qerl_http_data_processor_oline *, void *) {
        return int32_t(1);
    };
    p.callback_message_complete = [](qerl_http_data_processor_oline *, void *) {
        return int32_t(1);
    };
    // The lines add to one list, the header name matches in either case, extra spaces before c are
    // dropped, and the empty Cookie line adds no record.
    std::string req = "GET / HTTP/1.1\r\nCookie: a=1; b=2\r\ncookie:  c=3\r\nCookie:\r\n\r\n";
    ASSERT_EQ(p.process_received_data(req.data(), int32_t(req.size())), 1);
    EXPECT_EQ(pairs(p.rx_cookies), (std::vector<std::string>{"c=3", "b=2", "a=1"}));
}

} // namespace
