/*
 * The per-file procedure of an update run: brings every record of a download
 * list up to date in the game directory. It works on the run's shared record
 * (update_run.h) and calls downward only: the fetcher of the transfer room
 * for each file's bytes, the manifest for its record.
 */
#ifndef VELLMORA_UPDATER_FILE_UPDATE_H
#define VELLMORA_UPDATER_FILE_UPDATE_H

#include <cstdint>

#include "manifest/pointer_array.h"
#include "updater/update_run.h"

/*
 * For each record of list (kvu_file_manifest_entry *), in order: make its
 * directories, fetch it from host under root_path, rename it over the old
 * version and record it; then save the manifest. A kvu_update_result: 0, or
 * 1, 2 or 5 when the temporary file or the destination cannot be used.
 */
int32_t kvu_update_files(kvu_update_run *run, const char *host, const char *root_path,
                         const VoidPointerArray *list);

#endif
