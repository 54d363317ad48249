/*
 * qerl_http_cookie: one cookie kept by an HTTP processor.
 *
 * A processor keeps two singly linked lists of these (rx_cookies from the
 * Cookie lines of incoming requests, tx_cookies written as Set-Cookie lines)
 * and owns every record of both. New records go to the front of a list, so a
 * list reads newest first.
 *
 * The text fields always hold NUL-terminated text within their arrays; a
 * setter refuses (and leaves the field as it was) any text that would not fit
 * with its terminator.
 */
#ifndef VELLMORA_HTTP_HTTP_COOKIE_H
#define VELLMORA_HTTP_HTTP_COOKIE_H

#include <cstdint>

enum {
    HTTP_COOKIE_KEY_SIZE = 64,
    HTTP_COOKIE_DOMAIN_SIZE = 64,
    HTTP_COOKIE_VALUE_SIZE = 256,
    HTTP_COOKIE_MAX_RECORDS = 64, /* records one list holds at most */
};

struct qerl_http_cookie {
    qerl_http_cookie *next;
    int32_t secure;  /* write the Secure attribute */
    int32_t max_age; /* Max-Age attribute, seconds */
    char key[HTTP_COOKIE_KEY_SIZE];
    char domain[HTTP_COOKIE_DOMAIN_SIZE];
    char value[HTTP_COOKIE_VALUE_SIZE];

    qerl_http_cookie();

    /* Each returns 1 when stored, 0 when the text is too long (the field
       keeps its old contents). A null text empties the field. */
    int32_t set_key(const char *text);
    int32_t set_domain(const char *text);
    int32_t set_value(const char *text);
};

/*
 * Finds the record of *list whose key equals key (first words, ASCII case
 * ignored) and updates its value, domain, max_age and secure; otherwise puts a
 * new record at the front of the list, unless the list already holds
 * HTTP_COOKIE_MAX_RECORDS records (the new key is then dropped). A refused key or value leaves that
 * field empty; the record stays.
 */
void add_or_update_cookie(qerl_http_cookie **list, const char *key, const char *value,
                          const char *domain, int32_t max_age, int32_t secure);

/* Wipes and releases every record of *list and leaves it empty. */
void free_cookie_list(qerl_http_cookie **list);

#endif
