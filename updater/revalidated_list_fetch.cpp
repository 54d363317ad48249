/*
 * The unsigned list fetch with the kept copy's validators (see the header).
 */
#include "updater/revalidated_list_fetch.h"

#include <cstring>

#include "trust/update_statement.h"
#include "updater/kept_list.h"

/* The kept copy's head as the sizes its bytes must prove. */
static kvu_update_statement sizes_of(const kvu_kept_list_facts *facts) {
    kvu_update_statement sizes;
    memset(&sizes, 0, sizeof sizes);
    memcpy(sizes.compressed_sha256, facts->sha256, sizeof sizes.compressed_sha256);
    sizes.compressed_length = facts->compressed_length;
    sizes.inflated_length = facts->inflated_length;
    sizes.records = facts->records;
    return sizes;
}

int32_t kvu_fetch_revalidated_list(kvu_update_run *u, http_fetch_remote_manifest_data *fetch,
                                   const char *host, const char *path) {
    bounded_string kept;
    kvu_kept_list_path(u->temp_download_file, &kept);
    kvu_kept_list_facts facts;
    FILE *in = kvu_open_kept_list(kept.text, &facts);
    if (in != nullptr) {
        fetch->if_none_match = facts.etag;
        fetch->if_modified_since = facts.last_modified;
    }
    FILE *copy = kvu_begin_kept_list(kept.text);
    fetch->copy_to = copy;
    fetch->copy_failed = 0;
    int32_t count = fetch->fetch(host, path);
    fetch->copy_to = nullptr;
    fetch->if_none_match = nullptr;
    fetch->if_modified_since = nullptr;

    if (count >= 0 && fetch->not_modified) {
        if (copy != nullptr)
            kvu_end_kept_list(copy, kept.text, 0, nullptr);
        kvu_update_statement sizes = sizes_of(&facts);
        count = in != nullptr ? fetch->read_signed(in, kept.text, &sizes) : -1;
        if (in != nullptr)
            fclose(in);
        if (count >= 0) {
            if (u->verbose)
                u->send_message("The update list is unchanged: using the copy accepted before.");
            return count;
        }
        /* The server vouched for a copy that no longer reads back: ask again
         * without validators, and keep nothing from it. */
        kvu_remove_kept_list(kept.text);
        return fetch->fetch(host, path);
    }
    if (in != nullptr)
        fclose(in);
    if (copy == nullptr)
        return count;
    kvu_kept_list_facts got;
    memset(&got, 0, sizeof got);
    memcpy(got.sha256, fetch->copy_sha256, sizeof got.sha256);
    got.compressed_length = fetch->taken_compressed_bytes();
    got.inflated_length = fetch->taken_inflated_bytes();
    got.records = count;
    memcpy(got.etag, fetch->etag, sizeof got.etag);
    memcpy(got.last_modified, fetch->last_modified, sizeof got.last_modified);
    /* Without a validator the copy could never be used: none is kept. */
    int32_t keep = count >= 0 && !fetch->copy_failed && fetch->copy_digest_ok &&
                   (got.etag[0] != '\0' || got.last_modified[0] != '\0');
    kvu_end_kept_list(copy, kept.text, keep, &got);
    if (!keep && count >= 0)
        kvu_remove_kept_list(kept.text);
    return count;
}
