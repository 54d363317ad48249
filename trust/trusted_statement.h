/*
 * The signed way to the server's list, up to the decision: fetches the two
 * small documents beside the list (<list>.cert and <list>.statement, each
 * read into a fixed KVU_SIGNED_DOCUMENT_MAX_BYTES buffer, never more) and
 * judges them with the trust decision of update_statement.h against the
 * versions already accepted. Only a statement that passes lets the caller
 * read the list, and then only up to the sizes it signs.
 *
 * It keeps nothing and saves nothing: remembering the accepted versions is
 * the caller's (before any file is fetched).
 */
#ifndef VELLMORA_TRUST_TRUSTED_STATEMENT_H
#define VELLMORA_TRUST_TRUSTED_STATEMENT_H

#include <cstdint>

#include "http/http_downloader.h"
#include "trust/update_statement.h"

/* What the decision is asked about. */
struct kvu_trust_request {
    const unsigned char *root_key; /* the publisher's raw Ed25519 root key */
    const char *host;              /* the update server */
    int32_t port;
    const qerl_server_route *route; /* scheme and shared connections; null: plain */
    const char *root_path;
    const char *list_name;
    int64_t now; /* seconds since 1970 UTC that expiry is judged by */
    kvu_accepted_versions accepted;
};

/*
 * Fetches a document of at most capacity bytes from host:port into buffer:
 * its length, -1 when it could not be fetched, -2 when it is longer.
 */
int32_t kvu_fetch_signed_document(const char *host, int32_t port, const qerl_server_route *route,
                                  const char *path, char *buffer, int32_t capacity);

/*
 * Fetches and judges the certificate and statement of req's list. trust_ok
 * with *certificate and *statement filled in; otherwise the verdict (a
 * kvu_trust_result, or trust_bad_certificate / trust_bad_statement when a
 * document could not be fetched), after a level-2 diagnostic naming it.
 */
int32_t kvu_fetch_trusted_statement(const kvu_trust_request *req, kvu_key_certificate *certificate,
                                    kvu_update_statement *statement);

#endif
