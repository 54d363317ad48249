/*
 * The signed list fetch (see the header).
 */
#include "updater/trusted_list_fetch.h"

#include "platform/clock.h"
#include "trust/trusted_statement.h"

/* Records the accepted versions (kvu_remember_accepted: a newer certificate
 * starts the statement floor afresh) and saves the manifest when they
 * changed; 0 when that save fails (nothing may then be used). */
static int32_t remember_versions(kvu_update_run *u, const kvu_key_certificate *certificate,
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

int32_t kvu_fetch_trusted_list(kvu_update_run *u, http_fetch_remote_manifest_data *fetch,
                               const char *host, const char *root_path,
                               const char *list_file_name) {
    kvu_trust_request request = {
        u->list_public_key,
        host,
        u->server_port,
        &u->route,
        root_path,
        list_file_name,
        u->trust_clock != nullptr ? u->trust_clock() : platform_wall_seconds(),
        {u->manifest.accepted_certificate_version, u->manifest.accepted_statement_version}};
    kvu_key_certificate certificate;
    kvu_update_statement statement;
    int32_t verdict = kvu_fetch_trusted_statement(&request, &certificate, &statement);
    if (verdict != trust_ok) {
        if (verdict == trust_certificate_expired || verdict == trust_statement_expired)
            u->send_message(KVU_OUT_OF_DATE_MESSAGE);
        return -1;
    }
    if (!remember_versions(u, &certificate, &statement))
        return -1;
    return fetch->fetch_signed(host, root_path, list_file_name, &statement);
}
