/*
 * The last update list a run accepted, kept in the launcher's temporary
 * directory so that a start whose list has not changed fetches no list.
 *
 * The copy is one file, "update_list.accepted" beside the run's temporary
 * download file: a head of KVU_KEPT_LIST_HEAD_BYTES bytes of text, then the
 * list's compressed bytes exactly as the server sent them. The head's lines:
 *   vellmora-kept-list-v1
 *   SHA256 COMPRESSED INFLATED RECORDS   (lowercase hex; decimal counts)
 *   the server's ETag for the list, or an empty line
 *   the server's Last-Modified for the list, or an empty line
 * and line feeds up to its size. SHA256 and the counts describe the bytes
 * after the head; they are what a signed statement states about a list.
 *
 * Nothing in the copy is trusted: a run that uses it reads the bytes through
 * the same checks as a downloaded list (their SHA-256, sizes and record
 * count against what was accepted), so a damaged, truncated or replaced
 * copy costs a normal fetch, never a wrong list. A copy is opened only when
 * it is a regular file and not a link (never blocking on a FIFO), and it is
 * written whole under another name, flushed to the disk and renamed into
 * place only after its list was accepted.
 */
#ifndef VELLMORA_UPDATER_KEPT_LIST_H
#define VELLMORA_UPDATER_KEPT_LIST_H

#include <cstdint>
#include <cstdio>

#include "manifest/sha256_text.h"
#include "support/bounded_string.h"

enum {
    KVU_KEPT_LIST_HEAD_BYTES = 1024,
    /* Longest validator kept, terminator included; a longer one is not kept. */
    KVU_KEPT_LIST_VALIDATOR_CAPACITY = 256,
};

/* What the head of a kept copy says about the bytes after it. */
struct kvu_kept_list_facts {
    unsigned char sha256[KVU_SHA256_SIZE];
    int64_t compressed_length; /* bytes */
    int64_t inflated_length;   /* bytes */
    int64_t records;
    char etag[KVU_KEPT_LIST_VALIDATOR_CAPACITY];          /* "" when none */
    char last_modified[KVU_KEPT_LIST_VALIDATOR_CAPACITY]; /* "" when none */
};

/* The kept copy's path: the directory part of temp_file (up to its last
 * "/") + "update_list.accepted". */
void kvu_kept_list_path(const char *temp_file, bounded_string *out);

/*
 * Opens the kept copy at path and reads its head into *facts; the stream is
 * left at the first list byte. Null when there is none, or it is a link or
 * not a regular file, or its head is malformed, or its length differs from
 * the head's compressed length.
 */
FILE *kvu_open_kept_list(const char *path, kvu_kept_list_facts *facts);

/* A new copy for path: made anew at path + ".new" (an entry there removed,
 * never followed), the head's room reserved. Null when it cannot be made. */
FILE *kvu_begin_kept_list(const char *path);

/*
 * Ends the copy begun for path. With keep set the head is written from
 * *facts, the file flushed to the disk and renamed over path, and the
 * directory flushed: 1 once it is in place. Otherwise, or on any failure,
 * the new file is removed (the old copy then stays if keep was 0, or is
 * removed too, as it no longer describes what was accepted) and 0 returned.
 */
int32_t kvu_end_kept_list(FILE *out, const char *path, int32_t keep,
                          const kvu_kept_list_facts *facts);

/* Removes the kept copy at path (a file or link; a directory stays). */
void kvu_remove_kept_list(const char *path);

/* 1 when text may be kept as a validator: printable ASCII, at most
 * KVU_KEPT_LIST_VALIDATOR_CAPACITY - 1 characters. */
int32_t kvu_kept_list_validator_fits(const char *text);

#endif
