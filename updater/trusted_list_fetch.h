/*
 * The signed fetch of an update run: the trust room judges the certificate
 * and statement (trust/trusted_statement.h), the accepted versions that grew
 * are saved in the manifest at once, before any file is fetched, so a crash
 * later in the run cannot reopen the door to an older publication, and only
 * then is the list read, refused past what the statement signs.
 *
 * The list is asked for at its by-hash object (the statement names its
 * SHA-256) and by name only when the server has no objects.
 */
#ifndef VELLMORA_UPDATER_TRUSTED_LIST_FETCH_H
#define VELLMORA_UPDATER_TRUSTED_LIST_FETCH_H

#include <cstdint>

#include "updater/remote_manifest_fetch.h"
#include "updater/update_run.h"

/* The list of root_path/list_file_name from host into fetch, signed by
 * run->list_public_key's publisher; the records count, or -1. */
int32_t kvu_fetch_trusted_list(kvu_update_run *run, http_fetch_remote_manifest_data *fetch,
                               const char *host, const char *root_path, const char *list_file_name);

#endif
