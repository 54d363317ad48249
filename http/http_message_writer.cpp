/*
 * The writing side of qerl_http_data_processor_oline: the guard against
 * overlapping outgoing messages, request and response heads, the pulled (optionally chunked)
 * outgoing body and the hand-over of queued bytes.
 *
 * Every head is assembled in a stack bounded_string (so it is cut at
 * BOUNDED_STRING_MAX characters, never overflows) and then put into tx_queue
 * with one write_string. The processor itself never touches a socket.
 */
#include "http/http_data_processor.h"

#include <cstdio>
#include <cstring>

#include "http/base64.h"
#include "http/http_text.h"
#include "support/diag.h"

// Returns 1 when a new message must be refused, and the start and send methods then queue nothing
// and return 0. A closing or failed connection is refused silently. Only a counted body with bytes
// still owed is reported, because a new head queued now would land inside that body.
int32_t qerl_http_data_processor_oline::message_in_progress(const char *operation) {
    if (close_after_rx || failed)
        return 1;
    if (tx_body_remaining > 0) {
        bounded_string message;
        message.append("Error in qerl_http_data_processor_oline, attempt to '")
            .append(operation)
            .append("' without completing previous message.");
        diag_print(message.c_str(), DIAG_ERROR);
        return 1;
    }
    return 0;
}

static const char *version_text(const qerl_http_data_processor_oline *p) {
    return p->force_http_1_0 ? "HTTP/1.0" : "HTTP/1.1";
}

// Returns 1 once the whole head is queued, or 0 with the queue untouched.
int32_t qerl_http_data_processor_oline::start_http_GET(const char *host, const char *path) {
    if (message_in_progress("start_http_GET"))
        return 0;
    /* The host goes into the head as it is: a line break in it would let
       the caller's text add header lines of its own. */
    for (const char *c = host; c != nullptr && *c != '\0'; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7f) {
            diag_print("Error in qerl_http_data_processor_oline::start_http_GET(), host name "
                       "holds control characters.",
                       DIAG_ERROR);
            return 0;
        }
    }
    if (path == nullptr || path[0] == '\0')
        path = "/";
    http_copy_text(tx_method, sizeof tx_method, "GET");

    bounded_string head;
    head.append("GET ");
    // Only 0x21 to 0x7e pass as they are, so a space becomes %20 and a line break cannot end the
    // request line. A '%' passes too, which keeps a path that is already escaped from being
    // escaped twice.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c != '\0'; c++) {
        if (*c >= 0x21 && *c <= 0x7e)
            head.append_char(char(*c));
        else
            head.append_format("%%%02x", unsigned(*c));
    }
    head.append(" ").append(version_text(this)).append("\r\n");
    head.append("Host: ").append(host == nullptr ? "" : host).append("\r\n");
    // Both ends are inclusive: 0 and 499 ask for 500 bytes. A negative first or a last below it
    // sends no Range line.
    if (tx_range_first >= 0 && tx_range_last >= tx_range_first)
        head.append_format("Range: bytes=%lld-%lld\r\n", (long long)tx_range_first,
                           (long long)tx_range_last);
    if (tx_if_none_match != nullptr && tx_if_none_match[0] != '\0')
        head.append("If-None-Match: ").append(tx_if_none_match).append("\r\n");
    if (tx_if_modified_since != nullptr && tx_if_modified_since[0] != '\0')
        head.append("If-Modified-Since: ").append(tx_if_modified_since).append("\r\n");
    add_common_headers(head, 1, 0);
    add_set_cookie_lines(head);
    head.append("\r\n");
    // From here the reader expects a status line: end_of_header_section fails on a request. The
    // interim count restarts with each request.
    client_mode = 1;
    interim_responses = 0;
    tx_queue.write_string(head.c_str());
    return 1;
}

// body_length is 0 for no body, positive for a known size and negative for an unknown one. Where
// chunking is allowed it wins even over a known size, so 500 then gives no Content-Length line.
void qerl_http_data_processor_oline::add_common_headers(bounded_string &out, int32_t is_request,
                                                        int32_t body_length) {
    tx_chunked = 0;
    if (body_length == 0) {
        out.append("Content-Length: 0").append("\r\n");
    } else if (allow_chunked_tx && http_version_code >= HTTP_VERSION_1_1 && !force_http_1_0) {
        tx_chunked = 1;
        out.append("Transfer-Encoding: chunked").append("\r\n");
    } else if (body_length > 0) {
        out.append_format("Content-Length: %d", int(body_length)).append("\r\n");
    }
    bool closing = must_close || http_version_code <= HTTP_VERSION_1_0 || force_http_1_0;
    if (is_request) {
        if (auth_user[0] != '\0' || auth_password[0] != '\0') {
            bounded_string credentials;
            credentials.append(auth_user).append(":").append(auth_password);
            out.append("Authorization: Basic ");
            base64_append(out, credentials.c_str());
            out.append("\r\n");
        }
        out.append("Accept-Encoding: identity").append("\r\n");
        if (expect_continue)
            out.append("Expect: 100-continue").append("\r\n");
        // A closing request sets close_after_rx, so complete_message closes after the final
        // response and message_in_progress refuses further messages meanwhile.
        if (closing) {
            out.append("Connection: close").append("\r\n");
            close_after_rx = 1;
        }
    } else if (closing || body_length < 0) {
        out.append("Connection: close").append("\r\n");
        close_after_tx = 1;
    }
}

// The reader calls this for a bad or oversized head and then sets discard_input. A return of 0
// makes it fail the connection instead.
int32_t qerl_http_data_processor_oline::send_response_400(const char *reason) {
    if (message_in_progress("send_response_400"))
        return 0;
    if (reason == nullptr || reason[0] == '\0')
        reason = "Bad request";
    bounded_string head;
    head.append(version_text(this)).append(" 400 ").append(reason).append("\r\n");
    must_close = 1;
    tx_chunked = 0;
    head.append("Content-Length: 0").append("\r\n");
    head.append("Connection: close").append("\r\n");
    close_after_tx = 1;
    head.append("\r\n");
    tx_queue.write_string(head.c_str());
    return 1;
}

int32_t qerl_http_data_processor_oline::send_response_100() {
    if (message_in_progress("send_response_100"))
        return 0;
    bounded_string head;
    head.append(version_text(this)).append(" 100 continue").append("\r\n");
    tx_chunked = 0;
    head.append("Content-Length: 0").append("\r\n");
    // When finish_header_section calls this, only must_close can hold, as it has already checked
    // the version and force_http_1_0.
    if (must_close || http_version_code <= HTTP_VERSION_1_0 || force_http_1_0) {
        head.append("Connection: close").append("\r\n");
        close_after_tx = 1;
    }
    head.append("\r\n");
    tx_queue.write_string(head.c_str());
    return 1;
}

/* The zero-size chunk and the empty line that close a chunked body. */
static void write_last_chunk(qerl_socket_data_queue &queue) {
    queue.write_string("0\r\n");
    queue.write_string("\r\n");
}

// Moves body bytes from the callback to tx_queue until the count reaches zero or the callback
// stops. The callback returns a byte count, 0 for nothing at present (asked again on the next
// read_tx_data), -1 for the end, or less for failure. A negative tx_body_remaining means the
// length is not known.
int32_t qerl_http_data_processor_oline::fill_content_body() {
    if (tx_body_remaining == 0)
        return 1;
    if (callback_content_body_get_tx_data == nullptr) {
        diag_print("Error in qerl_http_data_processor_oline::fill_content_body(), tx callback "
                   "function was NULL.",
                   DIAG_ERROR);
        return 0;
    }
    char buffer[HTTP_TX_PORTION];
    while (tx_body_remaining != 0) {
        int32_t max = (tx_body_remaining >= 1 && tx_body_remaining < HTTP_TX_PORTION)
                          ? tx_body_remaining
                          : int32_t(HTTP_TX_PORTION);
        int32_t n = callback_content_body_get_tx_data(this, user_data, buffer, max);
        if (n < -1)
            return 0;
        if (n == 0)
            return 1;
        if (n == -1) {
            if (tx_chunked) {
                write_last_chunk(tx_queue);
                tx_body_remaining = 0;
                return 1;
            }
            // Ending early is a failure when bytes are still owed, since the announced length
            // cannot be met. With an unknown length the count stays negative, so the callback is
            // asked again later and must be able to repeat its -1.
            return tx_body_remaining <= 0 ? 1 : 0;
        }
        /* A callback that claims more than it was offered would have written
           past the buffer or claims bytes it never wrote: a failed body. */
        if (n > max)
            return 0;
        // Each portion becomes one chunk: 26 bytes go out as "1a", a line end, the data and
        // another line end.
        if (tx_chunked) {
            char size_line[16];
            snprintf(size_line, sizeof size_line, "%x%s", unsigned(n), "\r\n");
            tx_queue.write_string(size_line);
        }
        tx_queue.write_block(buffer, n);
        // n never exceeds max, which never exceeds a positive remainder, so the count cannot drop
        // below zero and turn into "unknown".
        if (tx_body_remaining > 0)
            tx_body_remaining -= n;
        if (tx_chunked) {
            tx_queue.write_string("\r\n");
            // The loop ends at zero without asking the callback again, so the closing chunk has to
            // be written here.
            if (tx_body_remaining == 0) {
                write_last_chunk(tx_queue);
                return 1;
            }
        }
    }
    return 1;
}

// Returns -1 on failure or a capacity that is not positive, and 0 when the queue is empty and no
// body is being received.
int32_t qerl_http_data_processor_oline::read_tx_data(char *dest, int32_t capacity) {
    if (capacity <= 0 || failed)
        return -1;
    if (tx_body_remaining != 0 && !fill_content_body())
        return -1;
    // While a body is still arriving, an empty queue must not lead to the close below.
    if (in_body || !tx_queue.is_empty())
        return tx_queue.read_block(dest, capacity);
    if (close_after_tx)
        close_connection();
    // The queue has drained by now, so a queued 400 has been handed over. Later calls return -1.
    if (discard_input)
        failed = 1;
    return 0;
}
