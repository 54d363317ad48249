/*
 * The partial store (see partial_download.h): slot files in the temporary
 * directory, read when the store opens and rewritten by whole-file renames.
 */
#include "transfer/partial_download.h"

#include <cstdio>
#include <cstring>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "support/diag.h"
#include "manifest/sha256_text.h"

namespace {

// Kept as an array so that sizeof gives its length: 18 with the terminator, 17 without. commit
// writes it and read_state compares it, so with a changed text open would clear the partials
// already on disk.
const char STATE_MAGIC[] = "vellmora-partial ";

/* A record equal to e in name, hash and size. */
bool same_version(const kvu_file_manifest_entry *a, const kvu_file_manifest_entry *b) {
    // A record without a hash matches nothing, not even another one without a hash. Null records
    // are tolerated here, which lets find and keep_only pass free slots and null list entries
    // straight in; file_name must be set on both.
    return a != nullptr && b != nullptr && a->size == b->size && a->hash != nullptr &&
           b->hash != nullptr && strcmp(a->hash, b->hash) == 0 &&
           strcmp(a->file_name, b->file_name) == 0;
}

void report(const char *operation, const char *text, const char *path) {
    bounded_string msg;
    msg.append("Error in kvu_partial_store::").append(operation).append("(), ").append(text);
    msg.append(" '").append(path).append("'.");
    diag_print(msg.text, DIAG_ERROR);
}

/* Reads a whole regular file of at most max bytes (a link at the name, a FIFO
 * or a longer file is not read); 1 with *length bytes in buffer. */
int32_t read_small_file(const char *path, char *buffer, size_t max, size_t *length) {
    FILE *in = nullptr;
    int64_t size = 0;
    if (platform_open_regular(path, &in, &size) != PLATFORM_OPEN_REGULAR)
        return 0;
    // A size outside 0..max skips the read and sets got to max + 1, so both refusals meet in the
    // one test after fclose and the stream is closed on every path.
    size_t got = size >= 0 && size_t(size) <= max ? fread(buffer, 1, max, in) : max + 1;
    fclose(in);
    // A count that differs from the size seen at opening means a short read or a file that changed
    // meanwhile; such content is not used.
    if (got > max || int64_t(got) != size)
        return 0;
    *length = got;
    return 1;
}

} // namespace

// slots() zeroes the array, so each record starts null, which is how the other methods recognise a
// free slot.
kvu_partial_store::kvu_partial_store() : directory(), slots() {}

// Frees only the records in memory. The files stay on disk, where the next run's open finds them.
kvu_partial_store::~kvu_partial_store() {
    for (kvu_partial_slot &s : slots)
        kvu_free_manifest_entry(s.record);
}

void kvu_partial_store::state_path(int32_t slot, const char *suffix, bounded_string *out) const {
    out->clear();
    // Without a directory the name stays relative; adding the slash regardless would point at the
    // file system root. With directory "tmp", slot 2 and suffix ".new" the result is
    // "tmp/partial-2.state.new".
    if (directory.length > 0)
        out->append(directory.text).append("/");
    out->append_format("partial-%d.state", int(slot)).append(suffix);
}

void kvu_partial_store::data_path(int32_t slot, int32_t generation, bounded_string *out) const {
    out->clear();
    if (directory.length > 0)
        out->append(directory.text).append("/");
    out->append_format("partial-%d-%d.part", int(slot), int(generation));
}

/* Loads slot's state; 1 when it reads back whole and names a SHA-256 version. */
int32_t kvu_partial_store::read_state(int32_t slot) {
    bounded_string path;
    state_path(slot, "", &path);
    // One byte more than may be read, for the terminator added below.
    char text[KVU_PARTIAL_STATE_MAX_BYTES + 1];
    size_t length = 0;
    if (!read_small_file(path.text, text, KVU_PARTIAL_STATE_MAX_BYTES, &length))
        return 0;
    text[length] = '\0';
    /* Exactly: the magic, a generation digit, a line feed, one record line
     * ending in a line feed, nothing after it. */
    size_t magic = sizeof STATE_MAGIC - 1;
    // The length test comes first because the others index by it. The magic is 17 characters, so
    // the digit is at 17, its line feed at 18 and the record starts at 19, which makes 20 the
    // least length. A zero byte is refused because it would hide whatever follows it from strchr
    // and the parser.
    if (length < magic + 3 || memcmp(text, STATE_MAGIC, magic) != 0 ||
        (text[magic] != '0' && text[magic] != '1') || text[magic + 1] != '\n' ||
        text[length - 1] != '\n' || memchr(text, '\0', length) != nullptr)
        return 0;
    char *line = text + magic + 2;
    // Cutting the final line feed first means that a line feed found next can only belong to a
    // second line.
    text[length - 1] = '\0';
    if (strchr(line, '\n') != nullptr)
        return 0;
    kvu_file_manifest_entry *record = nullptr;
    if (!parse_manifest_line(line, "partial download state", &record) || record == nullptr)
        return 0;
    // The parsed record belongs to this function until it is stored in the slot, so a refusal from
    // here on has to free it.
    if (!kvu_is_sha256_hash_text(record->hash) || record->size < 0) {
        kvu_free_manifest_entry(record);
        return 0;
    }
    slots[slot].record = record;
    slots[slot].generation = text[magic] - '0';
    return 1;
}

void kvu_partial_store::open(const char *dir) {
    directory.clear();
    directory.append(dir != nullptr ? dir : "");
    for (int32_t k = 0; k < KVU_PARTIAL_SLOTS; k++) {
        // A store may be opened again, so records from an earlier open are released first. The
        // pointer is then nulled because read_state leaves it alone on failure, and clear would
        // free the same record a second time.
        kvu_free_manifest_entry(slots[k].record);
        slots[k].record = nullptr;
        bounded_string path;
        state_path(k, ".new", &path);
        // A ".new" file is what a commit leaves when it is cut off before its rename; no state was
        // ever read from it.
        platform_remove_file(path.text);
        if (!read_state(k)) {
            clear(k);
            continue;
        }
        // The state names one generation. A file of the other one is left from a copy that was
        // never committed, or from a commit stopped before its own removal.
        data_path(k, 1 - slots[k].generation, &path);
        platform_remove_file(path.text);
    }
}

void kvu_partial_store::keep_only(const VoidPointerArray *list) {
    for (int32_t k = 0; k < KVU_PARTIAL_SLOTS; k++) {
        if (slots[k].record == nullptr)
            continue;
        bool listed = false;
        // An empty list leaves listed false for every slot, so all partials are cleared.
        for (int32_t i = 0; i < list->count && !listed; i++)
            listed = same_version(slots[k].record,
                                  static_cast<const kvu_file_manifest_entry *>(list->get(i)));
        if (!listed)
            clear(k);
    }
}

// Free slots have a null record and a null argument matches nothing, so neither needs a test of
// its own here.
int32_t kvu_partial_store::find(const kvu_file_manifest_entry *record) const {
    for (int32_t k = 0; k < KVU_PARTIAL_SLOTS; k++) {
        if (same_version(slots[k].record, record))
            return k;
    }
    return -1;
}

int64_t kvu_partial_store::kept_bytes(int32_t slot) const {
    if (slots[slot].record == nullptr)
        return 0;
    bounded_string path;
    data_path(slot, slots[slot].generation, &path);
    // The entry itself is examined before its size is asked for, so a link at the name counts as
    // no bytes instead of reporting its target's size.
    if (platform_lstat_kind(path.text) != PLATFORM_ENTRY_REGULAR)
        return 0;
    int64_t size = platform_file_size(path.text);
    return size < 0 ? 0 : size;
}

int32_t kvu_partial_store::claim(const kvu_file_manifest_entry *record) {
    // An exact match has to return before the loop below, which clears by name alone and would
    // throw away the very bytes to be resumed.
    int32_t own = find(record);
    if (own >= 0)
        return own;
    int32_t free_slot = -1;
    for (int32_t k = 0; k < KVU_PARTIAL_SLOTS; k++) {
        const kvu_file_manifest_entry *held = slots[k].record;
        /* One partial per name: another version of this name goes. */
        if (held != nullptr && strcmp(held->file_name, record->file_name) == 0)
            clear(k);
        // Tested after the clearing, so a slot just emptied can be the one returned. If slot 0
        // holds an older version of this name and slot 2 is free, the result is 0. The loop still
        // runs to the end, to clear the name wherever it is held.
        if (slots[k].record == nullptr && free_slot < 0)
            free_slot = k;
    }
    return free_slot;
}

int32_t kvu_partial_store::commit(int32_t slot, const kvu_file_manifest_entry *record,
                                  int32_t generation) {
    // Copied before anything is written, so that no step after the rename can fail and leave
    // memory behind the disk. It also allows record to be the slot's own record, which is freed
    // further down.
    kvu_file_manifest_entry *copy =
        kvu_new_manifest_entry(record->file_name, record->hash, record->size);
    bounded_string next;
    bounded_string path;
    state_path(slot, ".new", &next);
    state_path(slot, "", &path);
    FILE *out = copy != nullptr ? platform_create_new_stream(next.text) : nullptr;
    if (out == nullptr) {
        kvu_free_manifest_entry(copy);
        report("commit", "cannot write the state", next.text);
        return 0;
    }
    int written = fprintf(out, "%s%d\n%s %d %s\n", STATE_MAGIC, int(generation), record->hash,
                          int(record->size), record->file_name) > 0;
    // fclose comes first in the expression so that it runs even after a failed fprintf. Its result
    // counts because buffered text may reach the file only then.
    written = (fclose(out) == 0) && written;
    if (!written || !platform_replace_file(next.text, path.text)) {
        platform_remove_file(next.text);
        kvu_free_manifest_entry(copy);
        report("commit", "cannot put the state in place", path.text);
        return 0;
    }
    // From here the new state is in place on disk, and memory follows it. The other generation's
    // file goes last, since until the rename the old state still named it.
    kvu_free_manifest_entry(slots[slot].record);
    slots[slot].record = copy;
    slots[slot].generation = generation;
    data_path(slot, 1 - generation, &path);
    platform_remove_file(path.text);
    return 1;
}

void kvu_partial_store::clear(int32_t slot) {
    bounded_string path;
    /* The state goes first: data without a state is removed by the next open. */
    state_path(slot, "", &path);
    platform_remove_file(path.text);
    // Both generations are tried because an interrupted resume can leave two data files for one
    // slot.
    for (int32_t g = 0; g < 2; g++) {
        data_path(slot, g, &path);
        platform_remove_file(path.text);
    }
    kvu_free_manifest_entry(slots[slot].record);
    slots[slot].record = nullptr;
    slots[slot].generation = 0;
}
