/*
 * kvu_updater::fetch_trusted_list: the signed way to the server's list.
 *
 * Order matters: the two small documents beside the list (<list>.cert and
 * <list>.statement, each read into a fixed 4096-byte buffer, never more)
 * are judged first; only a statement that passes the trust decision of
 * update_statement.h lets the list be read, and then only up to the sizes it
 * signs. Accepted versions that are higher than the manifest's are saved in
 * the manifest at once, before any file is fetched, so a crash later in the
 * run cannot reopen the door to an older publication.
 */
#include <cstring>

#include "platform/clock.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "updater/remote_manifest_fetch.h"
#include "trust/update_statement.h"
#include "updater/updater.h"

static void report_trust(const char *text, const char *path) {
    bounded_string msg;
    msg.append("Error in kvu_updater::fetch_trusted_list(), ").append(text);
    msg.append(" '").append(path).append("'.");
    diag_print(msg.text, DIAG_ERROR);
}

/* Fetches one signed document; its length, or -1 after a diagnostic. */
static int32_t fetch_signed_document(http_fetch_remote_manifest_data *fetch, const char *host,
                                     const char *path, char *buffer, const char *what) {
    int32_t length = fetch->fetch_document(host, path, buffer, KVU_SIGNED_DOCUMENT_MAX_BYTES);
    if (length >= 0)
        return length;
    bounded_string reason;
    reason.append(what).append(length == -2 ? " longer than 4096 bytes" : " missing");
    report_trust(reason.text, path);
    return -1;
}

/* Records the accepted versions (kvu_remember_accepted: a newer certificate
 * starts the statement floor afresh) and saves the manifest when they
 * changed; 0 when that save fails (nothing may then be used). */
static int32_t remember_versions(kvu_updater *u, const kvu_key_certificate *certificate,
                                 const kvu_update_statement *statement) {
    kvu_file_manifest &m = u->manifest;
    kvu_accepted_versions accepted = {m.accepted_certificate_version, m.accepted_statement_version};
    if (!kvu_remember_accepted(&accepted, certificate, statement))
        return 1;
    m.accepted_certificate_version = accepted.certificate;
    m.accepted_statement_version = accepted.statement;
    if (m.save_file(u->manifest_file_name))
        return 1;
    u->send_message("Error - unable to save manifest file.  Bailing out.");
    return 0;
}

int32_t kvu_updater::fetch_trusted_list(http_fetch_remote_manifest_data *fetch, const char *host,
                                        const char *root_path, const char *list_file_name) {
    bounded_string list_path, certificate_path, statement_path;
    list_path.append(root_path).append("/").append(list_file_name);
    certificate_path.append(list_path.text).append(KVU_CERTIFICATE_SUFFIX);
    statement_path.append(list_path.text).append(KVU_STATEMENT_SUFFIX);

    char certificate_text[KVU_SIGNED_DOCUMENT_MAX_BYTES];
    char statement_text[KVU_SIGNED_DOCUMENT_MAX_BYTES];
    int32_t certificate_length = fetch_signed_document(fetch, host, certificate_path.text,
                                                       certificate_text, "key certificate");
    if (certificate_length < 0)
        return -1;
    int32_t statement_length =
        fetch_signed_document(fetch, host, statement_path.text, statement_text, "update statement");
    if (statement_length < 0)
        return -1;

    int64_t now = trust_clock != nullptr ? trust_clock() : platform_wall_seconds();
    kvu_accepted_versions accepted = {manifest.accepted_certificate_version,
                                      manifest.accepted_statement_version};
    kvu_key_certificate certificate;
    kvu_update_statement statement;
    bounded_string reason;
    int32_t verdict = kvu_check_update_trust(
        list_public_key, certificate_text, certificate_length, statement_text, statement_length,
        root_path, list_file_name, now, &accepted, &certificate, &statement, &reason);
    if (verdict != trust_ok) {
        report_trust(reason.text, list_path.text);
        if (verdict == trust_certificate_expired || verdict == trust_statement_expired)
            send_message(KVU_OUT_OF_DATE_MESSAGE);
        return -1;
    }
    if (!remember_versions(this, &certificate, &statement))
        return -1;
    return fetch->fetch_signed(host, root_path, list_file_name, &statement);
}
