/*
 * The core of qerl_http_data_processor_oline that both sides share: its
 * construction and destruction, the reset of the incoming message's fields,
 * and the hand-over of a close to the user.
 *
 * The processor's files call downward only: the reader (which answers a bad
 * request or "Expect: 100-continue" through the writer) uses the writer and
 * this core, the writer uses this core and the cookie operations, and this
 * core calls nothing but the user's close callback. The downloader drives
 * them all and is reached only through the callback slots.
 */
#include "http/http_data_processor.h"

#include "http/http_cookie.h"

qerl_http_data_processor_oline::qerl_http_data_processor_oline()
    : expect_continue(0), force_http_1_0(0), allow_chunked_tx(0), failed(0), discard_input(0),
      client_mode(0), tx_body_remaining(0), close_after_tx(0), close_after_rx(0), must_close(0),
      tx_chunked(0), rx_chunked(0), chunk_state(0), chunk_remaining(0), in_body(0),
      body_received(0), line_length(0), line_complete(0), last_char(0), http_version_code(20),
      rx_expect_continue(0), content_type_code(0), status_code(0), content_length(-1),
      first_line_seen(0), head_bytes(0), head_lines(0), chunk_line_bytes(0), interim_responses(0),
      rx_te_unframed(0), rx_stop_at_message_end(0), rx_message_ended(0), rx_taken(0),
      tx_range_first(-1), tx_range_last(-1), tx_if_none_match(nullptr),
      tx_if_modified_since(nullptr), user_data(nullptr), callback_close_connection(nullptr),
      callback_message_received(nullptr), callback_message_complete(nullptr),
      callback_content_data_received(nullptr), callback_content_body_get_tx_data(nullptr),
      rx_cookies(nullptr), tx_cookies(nullptr), tx_queue(-1) {
    tx_method[0] = '\0';
    line[0] = '\0';
    auth_user[0] = '\0';
    auth_password[0] = '\0';
    cookie_prefix[0] = '\0';
    reset_message();
    tx_queue.clear();
}

qerl_http_data_processor_oline::~qerl_http_data_processor_oline() {
    free_cookie_list(&rx_cookies);
    free_cookie_list(&tx_cookies);
    tx_queue.release_buffers();
}

void qerl_http_data_processor_oline::reset_message() {
    rx_chunked = 0;
    chunk_state = 0;
    chunk_remaining = 0;
    chunk_line_bytes = 0;
    rx_te_unframed = 0;
    http_version[0] = '\0';
    transfer_encoding[0] = '\0';
    content_range[0] = '\0';
    location[0] = '\0';
    location_bad = 0;
    etag[0] = '\0';
    last_modified[0] = '\0';
    rx_etag_seen = false;
    rx_last_modified_seen = false;
    date[0] = '\0';
    rx_date_seen = false;
    content_type[0] = '\0';
    reason[0] = '\0';
    rx_method[0] = '\0';
    host[0] = '\0';
    path[0] = '\0';
    query[0] = '\0';
    http_version_code = HTTP_VERSION_OTHER;
    rx_expect_continue = 0;
    content_type_code = HTTP_CONTENT_NONE;
    status_code = 0;
    content_length = -1;
    first_line_seen = 0;
    first_line.clear();
}

void qerl_http_data_processor_oline::close_connection() {
    if (callback_close_connection != nullptr)
        callback_close_connection(this, user_data);
    close_after_tx = 0;
    close_after_rx = 0;
    must_close = 0;
    first_line_seen = 0;
}
