/*
 * File assembly: a new version of a listed file is built front to back in a
 * partial slot's data file (partial_download.h) from up to three sources:
 * the bytes an earlier transfer left in the slot, byte ranges of the
 * installed older version that the server's block index says are unchanged,
 * and byte ranges fetched from the server. Every byte goes through the
 * updater's body check (kvu_updater::on_file_body) in file order, so the
 * whole-file SHA-256 of the record is computed as the file is written, and
 * the file is placed only when it matches.
 *
 * Only records with a SHA-256 are assembled. Fallbacks, all ending in
 * today's full download: no free slot (the file is downloaded without a
 * partial), no block index or a bad one, no installed older version, a 200
 * to a range request (the file is started over with a plain request), and a
 * whole-file check that fails after bytes were reused or resumed (one full
 * download, from zero).
 *
 * A transfer that ends early leaves the slot holding every byte written so
 * far, named by its state, for the next attempt or run; a body that breaks
 * the record (longer than it, or a whole file that does not match after a
 * full download) clears the slot.
 */
#ifndef VELLMORA_TRANSFER_FILE_ASSEMBLY_H
#define VELLMORA_TRANSFER_FILE_ASSEMBLY_H

#include <cstdint>

#include "manifest/file_manifest.h"
#include "support/bounded_string.h"
#include "transfer/body_check.h"
#include "transfer/fetch_path.h"
#include "transfer/fetch_sink.h"
#include "transfer/partial_download.h"

struct qerl_http_downloader;
struct qerl_server_route;

/* What one file's assembly reused and fetched, bytes; for -v and progress. */
struct kvu_assembly_counts {
    int64_t resumed; /* taken from an earlier transfer's partial */
    int64_t reused;  /* copied from the installed older version */
    int64_t fetched; /* body bytes received from the server */
};

/* One file to assemble and what it may use. */
struct kvu_assembly_job {
    const kvu_file_manifest_entry *e; /* a SHA-256 record */
    const char *host;                 /* the server, asked at path */
    int32_t port;
    const qerl_server_route *route; /* scheme and shared connections; null: plain */
    /* Where every request of the file goes (the index at its path plus
     * KVU_BLOCK_INDEX_SUFFIX); a 404 at the by-hash object moves it to the
     * name for the rest of the file. Not owned. */
    kvu_fetch_path *path;
    /* The installed older version (null: none) and the size the manifest
     * records for it (negative: no limit); no byte past it is read. */
    const char *old_file_path;
    int64_t old_size;
    int32_t verbose;            /* announce the download through sink */
    kvu_partial_store *store;   /* where the file is built */
    kvu_body_check *check;      /* every byte goes through it */
    const kvu_fetch_sink *sink; /* progress and plan of the file */
    /* A request for the whole file sent ahead (null: none), used when the
     * assembly asks for the whole file from its first byte; not owned. */
    qerl_http_downloader *whole_ahead;
};

/*
 * Brings job->e into a slot of job->store. 1 when *ready names a file that
 * holds exactly the record's bytes (its slot in *slot: clear it once the
 * file is placed); 0 when the file could not be brought (diagnostics given;
 * a partial worth resuming is kept). -1 when no slot was free or its files
 * could not be made: nothing was asked of the server, and the caller
 * downloads as it would without partials. Under verbose it announces the
 * download once it is sure to ask the server.
 */
int32_t kvu_assemble_file(const kvu_assembly_job *job, bounded_string *ready, int32_t *slot,
                          kvu_assembly_counts *counts);

#endif
