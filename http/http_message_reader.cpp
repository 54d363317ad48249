/*
 * The reading side of qerl_http_data_processor_oline.
 *
 * process_received_data takes blocks of any size and runs one step at a time
 * for the current state, which is held by flags:
 *
 *   in_body clear            header step: gather a line, parse it, and at
 *                            the empty line decide how the body is framed;
 *   in_body, !rx_chunked     body by Content-Length, or to the end of the
 *                            connection when there is none;
 *   in_body, rx_chunked      chunk_state 1 size line, 2 chunk data,
 *                            3 the empty line after the chunk data.
 *
 * Each step reports how many bytes it took (possibly none, when a lone line
 * end was recognised at the first byte) or one of the STEP_ codes below.
 * Body bytes are handed to the user in place, as large a run as the block
 * and the framing allow; header lines are gathered in the fixed `line`
 * (at most 5999 characters, the rest of a longer line is dropped).
 *
 * Nothing a peer sends can hold the reader without bound: a head is at most
 * HTTP_HEAD_MAX_BYTES bytes and HTTP_HEAD_MAX_LINES lines, a chunk-size line
 * at most HTTP_CHUNK_LINE_MAX_BYTES bytes, and a client skips at most
 * HTTP_MAX_INTERIM_RESPONSES interim responses before the final one.
 *
 * Every copy out of a received line into a field is bounded by the field.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "http/http_data_processor.h"
#include "http/http_text.h"
#include "support/diag.h"
#include "support/words.h"

enum {
    STEP_FAIL = -1, /* fatal: process_received_data returns -1 */
    STEP_STOP = -2, /* a 400 was queued: process_received_data returns 0 */
};

enum { LINE_MAX_CHARS = HTTP_LINE_SIZE - 1 };

static const char warning_prefix[] = "Warning in qerl_http_data_processor_oline::";

static void warn_with_line(const char *operation_and_text, const char *line, const char *tail,
                           int32_t level) {
    bounded_string message;
    message.append(warning_prefix).append(operation_and_text).append(line).append(tail);
    diag_print(message.c_str(), level);
}

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/*
 * The leading decimal integer of text (an optional sign, then digits), like
 * atoi but with a defined answer for values outside 32 bits: 0 is returned
 * for those, and for text without digits *value is 0.
 */
static int leading_int(const char *text, int64_t *value) {
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    int64_t v = 0;
    while (is_digit(*p)) {
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX)
            return 0;
        p++;
    }
    *value = negative ? -v : v;
    return 1;
}

/* The chunk-size conversion "%20x" reads: blanks skipped, then at most 20
   characters of an optional sign, an optional 0x and hex digits. Sizes that
   are negative or do not fit a positive 32-bit integer are refused. */
static int parse_chunk_size(const char *text, int32_t *size) {
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    int width = 20;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        width--;
    }
    if (width >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        isxdigit(static_cast<unsigned char>(p[2]))) {
        p += 2;
        width -= 2;
    }
    int64_t v = 0;
    int digits = 0;
    bool too_large = false;
    for (; width > 0 && isxdigit(static_cast<unsigned char>(*p)); p++, width--, digits++) {
        int d = is_digit(*p) ? *p - '0' : (tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
        if (!too_large)
            v = v * 16 + d;
        if (v > INT32_MAX)
            too_large = true;
    }
    if (digits == 0 || too_large || (negative && v != 0))
        return 0;
    *size = int32_t(v);
    return 1;
}

/* Turns every character of `from` in text into a space. */
static void blank_out(char *text, const char *from) {
    for (char *p = text; *p != '\0'; p++)
        if (strchr(from, *p) != nullptr)
            *p = ' ';
}

/* First word of text after leading blanks, or null when there is none. */
static const char *first_word(const char *text) {
    while (http_is_blank(*text))
        text++;
    return *text != '\0' ? text : nullptr;
}

int32_t qerl_http_data_processor_oline::fail() {
    failed = 1;
    return STEP_FAIL;
}

void qerl_http_data_processor_oline::empty_line() {
    line_length = 0;
    line_complete = 0;
    line[0] = '\0';
}

int32_t qerl_http_data_processor_oline::accumulate_line(const char *data, int32_t count) {
    int32_t i = 0;
    while (i < count) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        bool pending_end = last_char == '\r' || last_char == '\n';
        if ((c == '\n' && last_char == '\r') || (c == '\r' && last_char == '\n')) {
            i++;
            line_complete = 1;
            last_char = 0;
            break;
        }
        if (pending_end) {
            line_complete = 1;
            last_char = 0;
            break;
        }
        i++;
        if (c != '\r' && c != '\n' && line_length < LINE_MAX_CHARS)
            line[line_length++] = char(c);
        last_char = c;
    }
    line[line_length] = '\0';
    return i;
}

int32_t qerl_http_data_processor_oline::process_received_data(const char *data, int32_t count) {
    if (count <= 0 || data == nullptr)
        return -1;
    int32_t pos = 0;
    rx_message_ended = 0;
    rx_taken = 0;
    while (pos < count) {
        if (failed)
            return -1;
        if (rx_stop_at_message_end && rx_message_ended)
            break;
        if (discard_input)
            break;
        int32_t r;
        if (!in_body)
            r = header_step(data + pos, count - pos);
        else if (rx_chunked)
            r = chunked_body_step(data + pos, count - pos);
        else
            r = body_step(data + pos, count - pos);
        if (r == STEP_STOP)
            return 0;
        if (r < 0 || failed)
            return discard_input ? 0 : -1;
        pos += r;
    }
    rx_taken = pos;
    return failed ? -1 : 1;
}

/* A head past its bounds: a client fails, a server answers 400 and stops. */
int32_t qerl_http_data_processor_oline::head_too_large() {
    diag_print("Warning in qerl_http_data_processor_oline::header_step(), message head longer "
               "than 65536 bytes or 256 lines.",
               DIAG_PROTOCOL);
    empty_line();
    if (client_mode || !send_response_400("Bad Request"))
        return fail();
    close_after_tx = 1;
    discard_input = 1;
    return STEP_STOP;
}

int32_t qerl_http_data_processor_oline::header_step(const char *data, int32_t count) {
    int32_t taken = accumulate_line(data, count);
    /* Invariant: 0 <= head_bytes <= HTTP_HEAD_MAX_BYTES. */
    if (taken > HTTP_HEAD_MAX_BYTES - head_bytes)
        return head_too_large();
    head_bytes += taken;
    if (!line_complete)
        return taken;
    if (++head_lines > HTTP_HEAD_MAX_LINES)
        return head_too_large();
    if (line_length == 0) {
        empty_line();
        if (!first_line_seen)
            return taken; /* blank lines between messages */
        int32_t r = end_of_header_section();
        return r < 0 ? r : taken;
    }
    int32_t result = header_line_parse(line);
    empty_line();
    if (failed)
        return STEP_FAIL;
    if (client_mode) {
        if (result == HTTP_LINE_FATAL)
            return fail();
        return taken;
    }
    if (result != HTTP_LINE_TAKEN) {
        if (!send_response_400("Bad Request"))
            return fail();
        close_after_tx = 1;
        discard_input = 1;
        return STEP_STOP;
    }
    return taken;
}

int32_t qerl_http_data_processor_oline::end_of_header_section() {
    head_bytes = 0;
    head_lines = 0;
    if (client_mode ? status_code <= 0 : status_code > 0)
        return fail(); /* a request where a response is awaited, or the reverse */
    if (client_mode && status_code >= 100 && status_code <= 199)
        return skip_interim_response();
    int32_t has_body = message_has_body();
    if (has_body && rx_te_unframed) {
        warn_with_line("end_of_header_section(), refused transfer encoding '", transfer_encoding,
                       "': its last coding is not chunked.", DIAG_PROTOCOL);
        return fail();
    }
    if (has_body) {
        in_body = 1;
        body_received = 0;
        empty_line();
        last_char = 0;
    }
    if (!finish_header_section())
        return fail();
    if (failed)
        return STEP_FAIL;
    if (!has_body)
        return complete_message();
    return 0;
}

/* An interim response (100 Continue, 103 Early Hints) announces the final
   one: it is dropped unseen by the user and the next status line is awaited.
   101 would switch to a protocol this client never asked for. */
int32_t qerl_http_data_processor_oline::skip_interim_response() {
    if (status_code == 101 || ++interim_responses > HTTP_MAX_INTERIM_RESPONSES) {
        diag_print("Warning in qerl_http_data_processor_oline::end_of_header_section(), refused "
                   "a protocol switch or more than 8 interim responses.",
                   DIAG_PROTOCOL);
        return fail();
    }
    first_line_seen = 0;
    return 0;
}

int32_t qerl_http_data_processor_oline::complete_message() {
    first_line_seen = 0;
    in_body = 0;
    rx_message_ended = 1;
    if (callback_message_complete == nullptr || !callback_message_complete(this, user_data))
        return fail();
    if (failed)
        return STEP_FAIL;
    if (close_after_rx && !(status_code >= 100 && status_code <= 199))
        close_connection();
    return 0;
}

int32_t qerl_http_data_processor_oline::body_step(const char *data, int32_t count) {
    int32_t portion = count;
    if (content_length >= 0) {
        int32_t left = content_length - body_received;
        if (left <= 0) /* cannot happen while in_body; never loop on it */
            return complete_message();
        if (portion > left)
            portion = left;
    }
    if (callback_content_data_received == nullptr ||
        !callback_content_data_received(this, user_data, data, portion))
        return fail();
    if (failed)
        return STEP_FAIL;
    /* A body read to the end of the connection may pass 2 GiB: the count
       stops at the largest value rather than wrapping. */
    body_received = body_received > INT32_MAX - portion ? INT32_MAX : body_received + portion;
    if (content_length >= 0 && body_received >= content_length) {
        int32_t r = complete_message();
        if (r < 0)
            return r;
    }
    return portion;
}

int32_t qerl_http_data_processor_oline::chunked_body_step(const char *data, int32_t count) {
    if (chunk_state == 2) {
        int32_t portion = count < chunk_remaining ? count : chunk_remaining;
        if (callback_content_data_received == nullptr ||
            !callback_content_data_received(this, user_data, data, portion))
            return fail();
        if (failed)
            return STEP_FAIL;
        chunk_remaining -= portion;
        if (chunk_remaining == 0)
            chunk_state = 3;
        return portion;
    }
    int32_t taken = accumulate_line(data, count);
    /* Invariant: 0 <= chunk_line_bytes <= HTTP_CHUNK_LINE_MAX_BYTES. */
    if (taken > HTTP_CHUNK_LINE_MAX_BYTES - chunk_line_bytes) {
        diag_print("Warning in qerl_http_data_processor_oline::chunked_body_step(), chunk-size "
                   "line longer than 4096 bytes.",
                   DIAG_PROTOCOL);
        return fail();
    }
    chunk_line_bytes += taken;
    if (!line_complete)
        return taken;
    chunk_line_bytes = 0;
    bool empty = line_length == 0;
    int32_t size = 0;
    bool size_ok = !empty && chunk_state == 1 && parse_chunk_size(line, &size);
    empty_line();
    if (chunk_state == 3) {
        /* The chunk data must be followed by an empty line. A framing error
           leaves the stream out of step, so the processor fails for good. */
        if (!empty)
            return fail();
        chunk_state = 1;
        return taken;
    }
    if (!size_ok)
        return fail();
    if (size > 0) {
        chunk_remaining = size;
        chunk_state = 2;
        return taken;
    }
    int32_t r = complete_message();
    return r < 0 ? r : taken;
}

/* Keeps a validator (ETag, Last-Modified) as the caller may send it back:
 * printable ASCII that fits, blanks at its end dropped. A repeated line, one
 * too long or one holding other bytes leaves none: a validator the client
 * cannot send back exactly only risks a wrong "not modified". */
static void take_validator(char field[HTTP_VALIDATOR_SIZE], const char *value, bool *seen) {
    size_t n = value != nullptr ? strlen(value) : 0;
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
        n--;
    bool usable = !*seen && n > 0 && n < HTTP_VALIDATOR_SIZE;
    for (size_t i = 0; usable && i < n; i++)
        usable = value[i] >= 0x20 && value[i] <= 0x7e;
    *seen = true;
    if (!usable) {
        field[0] = '\0';
        return;
    }
    memcpy(field, value, n);
    field[n] = '\0';
}

int32_t qerl_http_data_processor_oline::header_line_parse(const char *text) {
    if (!first_line_seen) {
        reset_message();
        first_line_seen = 1;
        if (word_prefix_length("HTTP/", text) != 0) {
            if (!parse_response_line(text)) {
                warn_with_line("header_line_parse(), failed to parse response line '", text, "'.",
                               DIAG_PROTOCOL);
                return HTTP_LINE_FATAL;
            }
            return HTTP_LINE_TAKEN;
        }
        return parse_request_line(text) ? HTTP_LINE_TAKEN : HTTP_LINE_FATAL;
    }
    const char *value = next_arg(text);

    if (word_equals(text, "Content-Length:")) {
        int64_t length = -1;
        bool starts_well = value != nullptr && (is_digit(value[0]) || value[0] == '+' ||
                                                (value[0] == '-' && is_digit(value[1])));
        /* Lengths beyond 32 bits cannot be counted and are refused like
           negative ones instead of being taken modulo 2^32. */
        if (!starts_well || !leading_int(value, &length) || length < 0) {
            warn_with_line("header_line_parse(), got bad content length, line: ", text, "",
                           DIAG_PROTOCOL);
            return HTTP_LINE_FATAL;
        }
        content_length = int32_t(length);
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "Content-Type:")) {
        if (value == nullptr) {
            warn_with_line("header_line_parse(), got bad content type line: ", text, "",
                           DIAG_PROTOCOL);
            return HTTP_LINE_BAD;
        }
        http_copy_text(content_type, sizeof content_type, value);
        content_type_code = classify_content_type(content_type);
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "Connection:")) {
        if (value == nullptr) {
            warn_with_line("header_line_parse(), got bad Connection: line: ", text, "",
                           DIAG_PROTOCOL);
            return HTTP_LINE_BAD;
        }
        char words[HTTP_LINE_SIZE];
        http_copy_text(words, sizeof words, value);
        blank_out(words, ";,");
        bool warned = false; /* one warning per line, however many odd tokens */
        for (const char *w = first_word(words); w != nullptr; w = next_arg(w)) {
            if (word_equals(w, "close")) {
                if (status_code > 0) {
                    close_after_rx = 1;
                } else {
                    close_after_tx = 1;
                    must_close = 1;
                }
            } else if (!warned && !word_equals(w, "keep-alive") && !word_equals(w, "te")) {
                warned = true;
                warn_with_line("header_line_parse(), got questionable Connection: line: ", text, "",
                               DIAG_CONNECT);
            }
        }
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "Expect:")) {
        for (const char *w = value; w != nullptr; w = next_arg(w)) {
            char word[HTTP_LINE_SIZE];
            http_copy_word(word, sizeof word, w);
            char *semicolon = strchr(word, ';');
            if (semicolon != nullptr)
                *semicolon = '\0';
            if (word_equals(word, "100-continue")) {
                rx_expect_continue = 1;
                return HTTP_LINE_TAKEN;
            }
        }
        warn_with_line("header_line_parse(), got bad Expect: line: ", text, "", DIAG_PROTOCOL);
        return HTTP_LINE_BAD;
    }
    if (word_equals(text, "Transfer-Encoding:")) {
        if (value == nullptr) {
            warn_with_line("header_line_parse(), got bad transfer encoding line: ", text, "",
                           DIAG_PROTOCOL);
            return HTTP_LINE_BAD;
        }
        http_copy_text(transfer_encoding, sizeof transfer_encoding, value);
        blank_out(transfer_encoding, ",;");
        /* The last coding frames the body: chunked, or nothing this reader
           can delimit. A later line adds codings after those of an earlier. */
        const char *last = nullptr;
        bool only_identity = true;
        for (const char *w = first_word(transfer_encoding); w != nullptr; w = next_arg(w)) {
            last = w;
            if (!word_equals(w, "identity"))
                only_identity = false;
        }
        if (last != nullptr && word_equals(last, "chunked")) {
            rx_chunked = 1;
            chunk_state = 1;
            rx_te_unframed = 0;
        } else if (!only_identity) {
            rx_chunked = 0;
            chunk_state = 0;
            rx_te_unframed = 1;
        }
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "Host:")) {
        if (value == nullptr) {
            warn_with_line("header_line_parse(), got empty host line '", text, "'.", DIAG_CONNECT);
            return HTTP_LINE_BAD;
        }
        if (host[0] != '\0' && strcmp(host, value) != 0)
            return HTTP_LINE_BAD;
        http_copy_text(host, sizeof host, value);
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "ETag:") || word_equals(text, "Last-Modified:")) {
        bool is_etag = word_equals(text, "ETag:");
        take_validator(is_etag ? etag : last_modified, value,
                       is_etag ? &rx_etag_seen : &rx_last_modified_seen);
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "Date:")) {
        take_validator(date, value, &rx_date_seen);
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "Content-Range:")) {
        /* Kept as text: the downloader compares it with the one range it asked
           for. A repeated line would leave the choice between two ranges. */
        if (content_range[0] != '\0' || value == nullptr) {
            http_copy_text(content_range, sizeof content_range, "repeated");
            return HTTP_LINE_TAKEN;
        }
        http_copy_text(content_range, sizeof content_range, value);
        size_t n = strlen(content_range);
        while (n > 0 && (content_range[n - 1] == ' ' || content_range[n - 1] == '\t'))
            content_range[--n] = '\0';
        return HTTP_LINE_TAKEN;
    }
    if (client_mode && word_equals(text, "Location:")) {
        /* Kept whole or not at all: a cut Location would name another resource. */
        size_t n = value == nullptr ? 0 : strlen(value);
        while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
            n--;
        if (location[0] != '\0' || n == 0 || n >= sizeof location) {
            location_bad = 1;
            return HTTP_LINE_TAKEN;
        }
        memcpy(location, value, n);
        location[n] = '\0';
        return HTTP_LINE_TAKEN;
    }
    if (word_equals(text, "Cookie:")) {
        /* A client keeps no cookies a server sends in this form. */
        if (!client_mode)
            parse_cookie_header(value);
        return HTTP_LINE_TAKEN;
    }
    return HTTP_LINE_TAKEN;
}

int32_t qerl_http_data_processor_oline::parse_response_line(const char *text) {
    first_line.clear();
    first_line.append(text);
    http_copy_word(http_version, sizeof http_version, text);
    http_version_code = try_extract_http_version_number(http_version);
    const char *status = next_arg(text);
    if (status == nullptr)
        return 0;
    int64_t code = 0;
    if (!leading_int(status, &code) || code <= 0)
        return 0;
    status_code = int32_t(code);
    /* HTTP allows an empty reason phrase, with or without the blank
       before it: the status code alone carries the meaning. */
    const char *phrase = next_arg(status);
    if (phrase == nullptr)
        reason[0] = '\0';
    else
        http_copy_text(reason, sizeof reason, phrase);
    return 1;
}

int32_t qerl_http_data_processor_oline::parse_request_line(const char *text) {
    first_line.clear();
    first_line.append(text);
    http_copy_word(rx_method, sizeof rx_method, text);
    const char *target = next_arg(text);
    if (target == nullptr)
        return 0;
    const char *version = next_arg(target);
    if (version == nullptr)
        return 0;
    while (*target == '/')
        target++;
    char word[HTTP_LINE_SIZE];
    http_copy_word(word, sizeof word, target);
    char *question = strchr(word, '?');
    if (question != nullptr) {
        *question = '\0';
        if (question[1] != '\0')
            http_copy_text(query, sizeof query, question + 1);
    }
    char *scheme_end = strstr(word, "://");
    if (scheme_end != nullptr && scheme_end[3] != '\0') {
        char *authority = scheme_end + 3;
        char *slash = strchr(authority, '/');
        if (slash != nullptr)
            *slash = '\0';
        http_copy_text(host, sizeof host, authority);
        if (slash != nullptr && slash[1] != '\0')
            http_copy_text(path, sizeof path, slash + 1);
    } else {
        http_copy_text(path, sizeof path, word);
    }
    http_copy_word(http_version, sizeof http_version, version);
    http_version_code = try_extract_http_version_number(http_version);
    return 1;
}

int32_t qerl_http_data_processor_oline::try_extract_http_version_number(const char *word) {
    if (word == nullptr || word_prefix_length("HTTP/", word) == 0) {
        warn_with_line("try_extract_http_version_number(), got bad http version '",
                       word == nullptr ? "" : word, "'.", DIAG_PROTOCOL);
        return HTTP_VERSION_OTHER;
    }
    const char *number = word + 5;
    if (word_equals(number, "1.0"))
        return HTTP_VERSION_1_0;
    if (word_equals(number, "1.1"))
        return HTTP_VERSION_1_1;
    char digits[HTTP_VERSION_SIZE];
    http_copy_word(digits, sizeof digits, number);
    char *end = nullptr;
    double x = strtod(digits, &end);
    if (end == digits)
        return HTTP_VERSION_OTHER;
    if (x > 0 && x + 0.000001 < 1)
        return HTTP_VERSION_0_X;
    return HTTP_VERSION_OTHER;
}

int32_t qerl_http_data_processor_oline::classify_content_type(const char *value) {
    static const struct {
        const char *name;
        int32_t code;
    } types[] = {
        {"text/plain", HTTP_CONTENT_TEXT_PLAIN},
        {"text/html", HTTP_CONTENT_TEXT_HTML},
        {"application/x-www-form-urlencoded", HTTP_CONTENT_FORM_URLENCODED},
        {"application/xml", HTTP_CONTENT_XML},
        {"application/rss+xml", HTTP_CONTENT_RSS_XML},
        {"application/json", HTTP_CONTENT_JSON},
    };
    if (value == nullptr)
        return HTTP_CONTENT_NONE;
    size_t length = strcspn(value, "; \t");
    for (const auto &t : types)
        if (strlen(t.name) == length && strncasecmp(t.name, value, length) == 0)
            return t.code;
    return HTTP_CONTENT_OTHER;
}

int32_t qerl_http_data_processor_oline::message_has_body() {
    if (status_code > 0) {
        if ((status_code >= 100 && status_code <= 199) || status_code == 204 || status_code == 304)
            return 0;
        if (word_equals(tx_method, "HEAD"))
            return 0;
    }
    if (http_version_code >= HTTP_VERSION_1_1 && transfer_encoding[0] != '\0') {
        bool identity = false;
        for (const char *w = first_word(transfer_encoding); w != nullptr; w = next_arg(w))
            if (word_equals(w, "identity"))
                identity = true;
        if (!identity)
            return 1;
    }
    if (content_length > 0)
        return 1;
    if (content_length == 0)
        return 0;
    return status_code > 0 ? 1 : 0;
}

int32_t qerl_http_data_processor_oline::finish_header_section() {
    if (http_version_code >= HTTP_VERSION_1_1 && status_code <= 0 && !force_http_1_0 &&
        (rx_expect_continue || word_equals(rx_method, "PUT") || word_equals(rx_method, "POST"))) {
        if (!send_response_100())
            return 0;
    }
    if (callback_message_received == nullptr)
        return 0;
    return callback_message_received(this, user_data) != 0 ? 1 : 0;
}
