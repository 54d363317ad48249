/*
 * kvu_partial_store: what interrupted downloads left behind, so that the
 * next attempt or the next run asks only for the rest.
 *
 * A partial is the first bytes of one file version, kept in the temporary
 * directory in one of KVU_PARTIAL_SLOTS slots. Slot k is two files:
 *   partial-k.state   "vellmora-partial G\n" and the record's manifest line
 *                     (SHA-256, size, name): which version the bytes are of
 *                     and which data file (generation G, 0 or 1) holds them;
 *   partial-k-G.part  the bytes, a prefix of that version (never checked
 *                     here: the whole-file SHA-256 check after the transfer
 *                     is the guard against anything that went wrong).
 * Only records with a SHA-256 get a slot: without it an assembled file could
 * not be checked.
 *
 * Consistency at every point (kill -9 included): a state file is written
 * whole under another name and renamed over the old one, so it reads back
 * old or new, never half; a data file is made new (no-follow, never-block
 * creation) and is named by a state only once it holds what the state says.
 * A resumed transfer copies the kept bytes into the other generation's file
 * and then moves the state to it, so the old bytes stay usable until the new
 * file holds at least as much. Entries no state names are removed when the
 * store opens.
 *
 * Bounds: at most KVU_PARTIAL_SLOTS partials, one per name; a state file is
 * read only when it is a regular file of at most KVU_PARTIAL_STATE_MAX_BYTES.
 * A partial is dropped once its file is placed, its record changed, or the
 * name left the list (keep_only).
 */
#ifndef VELLMORA_TRANSFER_PARTIAL_DOWNLOAD_H
#define VELLMORA_TRANSFER_PARTIAL_DOWNLOAD_H

#include <cstdint>

#include "support/bounded_string.h"
#include "manifest/file_manifest.h"
#include "manifest/pointer_array.h"

enum {
    KVU_PARTIAL_SLOTS = 4,
    /* Smallest file kept as a partial: below it a cut transfer costs less to
     * fetch again than a state file per file costs every download. */
    KVU_PARTIAL_MIN_FILE_SIZE = 256 * 1024,
    KVU_PARTIAL_STATE_MAX_BYTES = 8192,
};

struct kvu_partial_slot {
    kvu_file_manifest_entry *record; /* owned copy of the version; null: slot free */
    int32_t generation;              /* 0 or 1: the data file holding its bytes */
};

struct kvu_partial_store {
    bounded_string directory; /* the temporary directory; empty until opened */
    kvu_partial_slot slots[KVU_PARTIAL_SLOTS];

    kvu_partial_store();
    ~kvu_partial_store();
    kvu_partial_store(const kvu_partial_store &) = delete;
    kvu_partial_store &operator=(const kvu_partial_store &) = delete;

    /* Reads every slot's state in directory ("" is the current directory);
     * a slot whose state does not read back whole is cleared, and data files
     * that no state names are removed. */
    void open(const char *directory);
    /* Clears every slot whose version is not a record of list (same name,
     * hash and size); list holds kvu_file_manifest_entry pointers. */
    void keep_only(const VoidPointerArray *list);
    /* The slot holding a partial of exactly record's version, or -1. */
    int32_t find(const kvu_file_manifest_entry *record) const;
    /* Bytes in slot's data file (0 when it is missing or not a regular file). */
    int64_t kept_bytes(int32_t slot) const;
    /* A slot for record: its own, else (after clearing a partial of another
     * version of the same name) a free one; -1 when every slot holds another
     * file's partial. Writes nothing for record yet. */
    int32_t claim(const kvu_file_manifest_entry *record);
    /* Path of data file generation of slot. */
    void data_path(int32_t slot, int32_t generation, bounded_string *out) const;
    /* Names generation's data file as holding the first bytes of record's
     * version, then removes the other generation's file. 1 when the state is
     * in place; 0 (level-2 diagnostic) when it could not be written, the
     * slot's old state then still holds. */
    int32_t commit(int32_t slot, const kvu_file_manifest_entry *record, int32_t generation);
    /* Removes slot's state and data files and frees it. */
    void clear(int32_t slot);

  private:
    void state_path(int32_t slot, const char *suffix, bounded_string *out) const;
    int32_t read_state(int32_t slot);
};

#endif
