/*
 * The file manifest: the updater's memory of what it installed, and the one
 * place that knows the three text formats built on its record type.
 *
 * Record line (local manifest and server list):
 *     <hash> <blanks> <size> <blanks> <file name to end of line>
 *   hash: one word whose first 10 characters are 0-9 or a-f;
 *   size: a decimal word starting with a digit, "+", or "-" and a digit;
 *   file name: the rest of the line, inner and trailing blanks kept.
 * Blank lines and lines whose first non-blank character is '#' carry nothing.
 * Saved records are written as "%s %10d %s\n" under a five-line header.
 * Two optional '#' lines of the local manifest carry the highest signed
 * versions the launcher has accepted, "# accepted-statement-version: N" and
 * "# accepted-certificate-version: N"; a reader that does not know them
 * takes them as comments.
 *
 * Exclude list: one file name per line, leading spaces and tabs dropped,
 * blank and '#' lines ignored.
 *
 * Records are plain heap objects linked through next, each one block holding
 * the record and its texts. They are made and released ONLY through
 * kvu_new_manifest_entry / kvu_free_manifest_entry /
 * kvu_free_manifest_entries, so every list (manifest, server list, exclude
 * list) can be released by whoever owns it. A list parsed into a
 * kvu_record_arena (the server's list, up to a million records) has its
 * records packed in the arena's blocks; they are released with the arena,
 * or, once the arena disowns them, one by one like any other record.
 */
#ifndef VELLMORA_MANIFEST_FILE_MANIFEST_H
#define VELLMORA_MANIFEST_FILE_MANIFEST_H

#include <cstddef>
#include <cstdint>

#include "manifest/pointer_hash_table.h"

struct kvu_file_manifest_entry {
    char *file_name;               /* owned; relative to the destination directory */
    char *hash;                    /* owned; opaque version text; null in exclude records */
    int32_t size;                  /* bytes, as the list states it */
    uint32_t arena_offset;         /* 0: a block of its own; else its place in an arena block */
    kvu_file_manifest_entry *next; /* next record of the same list */
};

/*
 * A new record holding copies of file_name and hash (either may be null) and
 * size, next null. Null when memory is short.
 */
kvu_file_manifest_entry *kvu_new_manifest_entry(const char *file_name, const char *hash,
                                                int32_t size);
/* Releases one record and its texts (not the records after it); null is ignored. */
void kvu_free_manifest_entry(kvu_file_manifest_entry *entry);
/* Releases first and every record linked after it; null is ignored. */
void kvu_free_manifest_entries(kvu_file_manifest_entry *first);

/*
 * Records of one list, packed into large blocks: no allocation or allocator
 * overhead per record, and the blocks may be backed by large pages
 * (platform/large_block.h). Each block counts its live records. release()
 * drops every block at once; disown() hands the records to whoever holds
 * them, and a block then goes when kvu_free_manifest_entry has released its
 * last record. Memory: the records' bytes plus less than one block.
 */
struct kvu_record_arena {
    char *block; /* newest block, starting with its header; null when none */
    size_t used; /* bytes of block handed out, the header included */
    char *last;  /* the room take() handed out last, while it is the newest; else null */
    size_t last_bytes;

    kvu_record_arena();
    ~kvu_record_arena();
    kvu_record_arena(const kvu_record_arena &) = delete;
    kvu_record_arena &operator=(const kvu_record_arena &) = delete;

    /* bytes of room aligned for a record; null when memory is short or the
     * request exceeds a block. */
    void *take(size_t bytes);
    /* Gives room back when it is the last take() handed out (its bytes are
     * then reused by the next take); 1 when it was, 0 otherwise (room then
     * stays taken until its block goes). */
    int drop_last(void *room);
    /* Releases every block, and so every record taken from them. */
    void release();
    /* Forgets the blocks: each is released with its last record (at once
     * when it holds none). */
    void disown();
};

/*
 * Parses one record line. label names the source in diagnostics ("file
 * manifest", "downloaded data"). Returns 1 on success with *record set to a
 * new record (caller owns it) or to null for a blank or comment line.
 * Returns 0 on a syntax error (two level-16 diagnostics) or when memory is
 * short, with *record null. With arena set the record is taken from it.
 * The name is kept in its plain spelling: "./" components and repeated '/'
 * separators, which name the same file, are dropped ("./a//b" is "a/b").
 */
int32_t parse_manifest_line(const char *line, const char *label, kvu_file_manifest_entry **record,
                            kvu_record_arena *arena = nullptr);

/*
 * 1 when save_file's line for record reads back through read_file as the
 * same record: the line fits the 1023 characters a manifest line may hold,
 * and the name holds no line end or carriage return (the reader drops those)
 * and starts with no blank (the parser skips those). A record that fails this
 * must never be placed: its manifest line would be cut, and the rest of the
 * line read as a record of its own.
 */
int32_t kvu_manifest_record_fits(const kvu_file_manifest_entry *record);

struct kvu_file_manifest {
    kvu_file_manifest_entry *entries; /* owned, list order */
    VoidPointerHashTable index;       /* the same records by file_name */
    /* Highest accepted key certificate version, and the highest statement
     * version accepted under it (a newer certificate starts that afresh,
     * trust/update_statement.h); 0 when none was accepted. Read and saved as
     * '#' header lines. */
    int64_t accepted_statement_version;
    int64_t accepted_certificate_version;

    kvu_file_manifest();
    ~kvu_file_manifest();
    kvu_file_manifest(const kvu_file_manifest &) = delete;
    kvu_file_manifest &operator=(const kvu_file_manifest &) = delete;

    /*
     * Appends the records of a manifest file in file order. Returns the
     * number read, or -1 when the file cannot be opened, is not a regular
     * file (a directory or FIFO is reported, never read or waited on), or a
     * line fails the parser (records before the bad line stay).
     */
    int32_t read_file(const char *path);
    /*
     * Drops the records whose file (base + "/" + name, or the name alone
     * when base is null or empty) has no status. Returns the number kept.
     */
    int32_t prune_missing_files(const char *base);
    /* The record named exactly name, or null. */
    kvu_file_manifest_entry *find(const char *name) const;
    /*
     * Records a server-list record: updates hash and size of the record of
     * that name, or puts a new copy at the front. Returns 1, or 0 when memory
     * is short (the manifest is then unchanged).
     */
    int32_t update_entry(const kvu_file_manifest_entry *record);
    /* Drops and releases the record named name; 1 when there was one, else 0. */
    int32_t remove_entry(const char *name);
    /*
     * Writes the manifest to path so that a crash at any moment leaves either
     * the old file or the new one whole: the text goes to path + ".new"
     * (made as a new file: a link or other entry found under that name is
     * removed, never written through), is flushed to the disk, and is
     * renamed over path. Returns 1 when the
     * new manifest is in place, 0 on any failure (open, write, flush, close,
     * rename; level-16 diagnostic), in which case the old file is untouched.
     */
    int32_t save_file(const char *path);
    /*
     * Appends the names of an exclude list file to *list_head in file order
     * (records with file_name only). Returns the number read, or -1 when the
     * file cannot be opened or is not a regular file.
     */
    static int32_t read_exclude_file(const char *path, kvu_file_manifest_entry **list_head);
};

/* Suffix of the file save_file writes before renaming it over the manifest. */
#define KVU_MANIFEST_NEW_SUFFIX ".new"

/*
 * Test seam for interrupted saves: when set, save_file calls it at each step
 * (see kvu_manifest_save_step) so a test can end the process there. Null in
 * the product.
 */
enum kvu_manifest_save_step {
    KVU_SAVE_OPENED = 1,
    KVU_SAVE_HEADER_WRITTEN,
    KVU_SAVE_HALF_WRITTEN,
    KVU_SAVE_ALL_WRITTEN,
    KVU_SAVE_FLUSHED,
    KVU_SAVE_CLOSED,
    KVU_SAVE_RENAMED,
    KVU_SAVE_STEP_COUNT = KVU_SAVE_RENAMED
};
extern void (*kvu_manifest_save_step_hook)(int32_t step);

#endif
