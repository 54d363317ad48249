/*
 * The signed list fetch (see the header).
 */
#include "updater/trusted_list_fetch.h"

#include <cstring>

#include "platform/clock.h"
#include "support/bounded_string.h"
#include "manifest/sha256_text.h"
#include "trust/trusted_statement.h"
#include "updater/by_hash_path.h"
#include "updater/kept_list.h"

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

/* What the kept copy of the list the statement names must say of itself. */
static kvu_kept_list_facts facts_of(const kvu_update_statement *statement) {
    kvu_kept_list_facts facts;
    memset(&facts, 0, sizeof facts);
    memcpy(facts.sha256, statement->compressed_sha256, sizeof facts.sha256);
    facts.compressed_length = statement->compressed_length;
    facts.inflated_length = statement->inflated_length;
    facts.records = statement->records;
    return facts;
}

/* The records of the kept copy when it is the list the statement names: its
 * head states the same SHA-256 and sizes, and its bytes prove them as a
 * download must. The count, or -1 (a normal fetch follows). */
static int32_t read_kept_list(kvu_update_run *u, http_fetch_remote_manifest_data *fetch,
                              const char *path, const kvu_update_statement *statement) {
    kvu_kept_list_facts facts;
    FILE *in = kvu_open_kept_list(path, &facts);
    if (in == nullptr)
        return -1;
    int32_t count = -1;
    if (memcmp(facts.sha256, statement->compressed_sha256, sizeof facts.sha256) == 0 &&
        facts.compressed_length == statement->compressed_length &&
        facts.inflated_length == statement->inflated_length && facts.records == statement->records)
        count = fetch->read_signed(in, path, statement);
    fclose(in);
    if (count >= 0 && u->verbose)
        u->send_message("The update list is unchanged: using the copy accepted before.");
    return count;
}

/* The list the statement names, from its by-hash object, or by name when
 * the server has none (a 404 there, which marks the run). */
static int32_t fetch_named_list(kvu_update_run *u, http_fetch_remote_manifest_data *fetch,
                                const char *host, const char *root_path, const char *list_file_name,
                                const kvu_update_statement *statement) {
    if (!u->by_hash_absent) {
        char hex[KVU_SHA256_HEX_LENGTH + 1];
        kvu_sha256_hex(statement->compressed_sha256, hex);
        bounded_string object;
        kvu_by_hash_path(&object, root_path, hex);
        fetch->quiet_not_found = 1;
        int32_t count = fetch->fetch_signed_at(host, object.text, statement);
        fetch->quiet_not_found = 0;
        /* A 404 took no byte: the kept copy under way is still empty. */
        if (count >= 0)
            u->by_hash_present = 1;
        if (count >= 0 || !fetch->not_found)
            return count;
        u->by_hash_absent = 1;
    }
    return fetch->fetch_signed(host, root_path, list_file_name, statement);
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
    bounded_string kept;
    kvu_kept_list_path(u->temp_download_file, &kept);
    int32_t count = read_kept_list(u, fetch, kept.text, &statement);
    if (count >= 0)
        return count;
    FILE *copy = kvu_begin_kept_list(kept.text);
    fetch->copy_to = copy;
    fetch->copy_failed = 0;
    count = fetch_named_list(u, fetch, host, root_path, list_file_name, &statement);
    fetch->copy_to = nullptr;
    if (copy != nullptr) {
        kvu_kept_list_facts facts = facts_of(&statement);
        kvu_end_kept_list(copy, kept.text, count >= 0 && !fetch->copy_failed, &facts);
    }
    return count;
}
