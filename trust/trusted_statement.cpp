/*
 * The certificate and statement fetched and judged (see the header). Order
 * matters: both documents are judged before any byte of the list is read.
 */
#include "trust/trusted_statement.h"

#include <cstring>

#include "http/http_downloader.h"
#include "support/bounded_string.h"
#include "support/diag.h"

namespace {

// Carries one download's destination through the user_data pointer of the callback. length never
// exceeds capacity, and oversize tells a refused chunk from a failed transfer.
struct document_buffer {
    char *bytes;
    int32_t capacity;
    int32_t length;
    int32_t oversize;
};

int32_t take_document_bytes(void *user_data, const char *bytes, int32_t count) {
    document_buffer *b = static_cast<document_buffer *>(user_data);
    // Comparing with the room left avoids a sum that could overflow. With capacity 4096 and 4000
    // bytes held, 96 more fit exactly and 97 are refused whole, leaving the buffer as it was.
    if (count > b->capacity - b->length) {
        b->oversize = 1;
        return 0;
    }
    memcpy(b->bytes + b->length, bytes, size_t(count));
    b->length += count;
    return 1;
}

void report_trust(const char *text, const char *path) {
    bounded_string msg;
    msg.append("Error in kvu_updater::fetch_trusted_list(), ").append(text);
    msg.append(" '").append(path).append("'.");
    diag_print(msg.text, DIAG_ERROR);
}

/* Fetches one signed document; its length, or -1 after a diagnostic. */
int32_t fetch_document(const kvu_trust_request *req, const char *path, char *buffer,
                       const char *what) {
    int32_t length = kvu_fetch_signed_document(req->host, req->port, req->route, path, buffer,
                                               KVU_SIGNED_DOCUMENT_MAX_BYTES);
    if (length >= 0)
        return length;
    bounded_string reason;
    reason.append(what).append(length == -2 ? " longer than 4096 bytes" : " missing");
    report_trust(reason.text, path);
    return -1;
}

} // namespace

int32_t kvu_fetch_signed_document(const char *host, int32_t port, const qerl_server_route *route,
                                  const char *path, char *buffer, int32_t capacity) {
    // The bytes get no terminator, so callers must go by the returned length.
    document_buffer document = {buffer, capacity, 0, 0};
    int downloaded;
    {
        // The inner scope ends the downloader, which holds a pointer to document, before the
        // result is examined.
        qerl_http_downloader downloader;
        downloader.set_route(host, port, route);
        downloader.data_callback = take_document_bytes;
        downloader.user_data = &document;
        downloaded = downloader.download(host, path);
    }
    // Tested before the download result, so that an overlong document is reported as such whatever
    // the downloader returned after its chunk was refused.
    if (document.oversize)
        return -2;
    return downloaded ? document.length : -1;
}

int32_t kvu_fetch_trusted_statement(const kvu_trust_request *req, kvu_key_certificate *certificate,
                                    kvu_update_statement *statement) {
    bounded_string list_path, certificate_path, statement_path;
    list_path.append(req->root_path).append("/").append(req->list_name);
    certificate_path.append(list_path.text).append(KVU_CERTIFICATE_SUFFIX);
    statement_path.append(list_path.text).append(KVU_STATEMENT_SUFFIX);

    char certificate_text[KVU_SIGNED_DOCUMENT_MAX_BYTES];
    char statement_text[KVU_SIGNED_DOCUMENT_MAX_BYTES];
    int32_t certificate_length =
        fetch_document(req, certificate_path.text, certificate_text, "key certificate");
    // fetch_document has already reported the failure. The statement is not requested, as nothing
    // could verify it without the certificate's key.
    if (certificate_length < 0)
        return trust_bad_certificate;
    int32_t statement_length =
        fetch_document(req, statement_path.text, statement_text, "update statement");
    if (statement_length < 0)
        return trust_bad_statement;

    bounded_string reason;
    // The outputs are filled while parsing, so after any verdict but trust_ok they may hold
    // partial or unverified values and must not be used.
    int32_t verdict = kvu_check_update_trust(
        req->root_key, certificate_text, certificate_length, statement_text, statement_length,
        req->root_path, req->list_name, req->now, &req->accepted, certificate, statement, &reason);
    if (verdict != trust_ok)
        report_trust(reason.text, list_path.text);
    return verdict;
}
