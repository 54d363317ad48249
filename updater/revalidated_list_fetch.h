/*
 * The list fetch of a launcher without a key: the server's own validators
 * (ETag, Last-Modified) of the list it kept last (updater/kept_list.h) are
 * sent back with the request, and a 304 answer means the kept copy is read
 * instead, checked against the SHA-256, sizes and record count it was kept
 * with. A server without validators gets a plain request and nothing is kept;
 * a 304 the copy cannot serve (gone or damaged since) is followed by one
 * plain request.
 */
#ifndef VELLMORA_UPDATER_REVALIDATED_LIST_FETCH_H
#define VELLMORA_UPDATER_REVALIDATED_LIST_FETCH_H

#include <cstdint>

#include "updater/remote_manifest_fetch.h"
#include "updater/update_run.h"

/* The list at path from host into fetch; the records count, or -1. */
int32_t kvu_fetch_revalidated_list(kvu_update_run *run, http_fetch_remote_manifest_data *fetch,
                                   const char *host, const char *path);

#endif
