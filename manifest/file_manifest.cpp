/*
 * File manifest: record allocation, the record-line parser, the manifest's
 * list-plus-index, its crash-safe save, and the exclude list reader.
 *
 * Every record on kvu_file_manifest::entries is also in index and nothing
 * else is; every function below that changes one changes the other.
 */
#include "manifest/file_manifest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/large_block.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"
#include "support/line_reader.h"
#include "support/text_copy.h"
#include "support/words.h"

enum {
    MANIFEST_LINE_BUFFER = 1024, /* 1023 characters per line read back */
    HASH_CHECKED_CHARS = 10,     /* leading hash characters that must be lowercase hex */
    SHORT_HASH = 20,             /* shorter saved hashes are reported */
    SAVE_BUFFER = 1 << 16,
    SHORT_HASH_LEVEL = 32, /* diagnostic level of the short-hash report */
};

void (*kvu_manifest_save_step_hook)(int32_t step) = nullptr;

static void save_step(int32_t step) {
    if (kvu_manifest_save_step_hook != nullptr)
        kvu_manifest_save_step_hook(step);
}

/*
 * One allocation per record: the record, then its hash text, then its name,
 * each text with its terminator. A list of a million records so costs a
 * million allocations, not three million, and a third of the allocator's
 * per-block overhead. A hash that update_entry cannot fit in place gets a
 * block of its own; hash_in_block tells the two apart.
 */
static kvu_file_manifest_entry *new_entry(const char *name, size_t name_length, const char *hash,
                                          size_t hash_length, int32_t size,
                                          kvu_record_arena *arena = nullptr) {
    size_t bytes = sizeof(kvu_file_manifest_entry) + (hash != nullptr ? hash_length + 1 : 0) +
                   (name != nullptr ? name_length + 1 : 0);
    kvu_file_manifest_entry *e = static_cast<kvu_file_manifest_entry *>(
        arena != nullptr ? arena->take(bytes) : malloc(bytes));
    if (e == nullptr)
        return nullptr;
    char *text = reinterpret_cast<char *>(e + 1);
    e->hash = nullptr;
    e->file_name = nullptr;
    if (hash != nullptr) {
        memcpy(text, hash, hash_length);
        text[hash_length] = '\0';
        e->hash = text;
        text += hash_length + 1;
    }
    if (name != nullptr) {
        memcpy(text, name, name_length);
        text[name_length] = '\0';
        e->file_name = text;
    }
    e->size = size;
    e->arena_offset = arena != nullptr ? uint32_t(reinterpret_cast<char *>(e) - arena->block) : 0;
    e->next = nullptr;
    return e;
}

/* The start of every arena block. */
struct arena_block_header {
    char *previous;   /* the block taken before this one, or null */
    int64_t live;     /* records taken from this block and not yet released */
    int32_t disowned; /* the arena no longer holds it: the last record frees it */
};

static arena_block_header *header_of(char *block) {
    return reinterpret_cast<arena_block_header *>(block);
}

kvu_record_arena::kvu_record_arena() : block(nullptr), used(0), last(nullptr), last_bytes(0) {}

kvu_record_arena::~kvu_record_arena() {
    release();
}

void *kvu_record_arena::take(size_t bytes) {
    const size_t align = alignof(kvu_file_manifest_entry);
    const size_t header = (sizeof(arena_block_header) + align - 1) / align * align;
    bytes = (bytes + align - 1) / align * align;
    if (bytes > PLATFORM_LARGE_BLOCK_SIZE - header)
        return nullptr;
    if (block == nullptr || used + bytes > PLATFORM_LARGE_BLOCK_SIZE) {
        char *fresh = static_cast<char *>(platform_large_block_new());
        if (fresh == nullptr)
            return nullptr;
        arena_block_header *h = header_of(fresh);
        h->previous = block;
        h->live = 0;
        h->disowned = 0;
        block = fresh;
        used = header;
    }
    char *room = block + used;
    used += bytes;
    header_of(block)->live++;
    last = room;
    last_bytes = bytes;
    return room;
}

int kvu_record_arena::drop_last(void *room) {
    if (room == nullptr || room != last)
        return 0;
    used -= last_bytes;
    header_of(block)->live--;
    last = nullptr;
    return 1;
}

void kvu_record_arena::release() {
    while (block != nullptr) {
        char *previous = header_of(block)->previous;
        platform_large_block_free(block);
        block = previous;
    }
    used = 0;
    last = nullptr;
}

void kvu_record_arena::disown() {
    while (block != nullptr) {
        arena_block_header *h = header_of(block);
        char *previous = h->previous;
        h->disowned = 1;
        if (h->live == 0)
            platform_large_block_free(block);
        block = previous;
    }
    used = 0;
    last = nullptr;
}

/* True when e's hash text lives in e's own block, right after the record. */
static bool hash_in_block(const kvu_file_manifest_entry *e) {
    return e->hash == reinterpret_cast<const char *>(e + 1);
}

kvu_file_manifest_entry *kvu_new_manifest_entry(const char *file_name, const char *hash,
                                                int32_t size) {
    return new_entry(file_name, file_name != nullptr ? strlen(file_name) : 0, hash,
                     hash != nullptr ? strlen(hash) : 0, size);
}

void kvu_free_manifest_entry(kvu_file_manifest_entry *entry) {
    if (entry == nullptr)
        return;
    if (entry->hash != nullptr && !hash_in_block(entry))
        free(entry->hash);
    if (entry->arena_offset == 0) {
        free(entry);
        return;
    }
    /* A record of an arena block: the block goes with its last record once
     * the arena has disowned it; before that, the arena releases it. */
    char *block = reinterpret_cast<char *>(entry) - entry->arena_offset;
    arena_block_header *h = header_of(block);
    if (--h->live == 0 && h->disowned)
        platform_large_block_free(block);
}

void kvu_free_manifest_entries(kvu_file_manifest_entry *first) {
    while (first != nullptr) {
        kvu_file_manifest_entry *next = first->next;
        kvu_free_manifest_entry(first);
        first = next;
    }
}

static bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

static bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

static int32_t syntax_error(const char *label, const char *reason, const char *line) {
    bounded_string msg;
    msg.append("Syntax error in ").append(label).append(reason);
    diag_print(msg.text, DIAG_MANIFEST);
    diag_print(line, DIAG_MANIFEST);
    return 0;
}

/*
 * Copies name into out as its plain spelling: "./" components and repeated
 * '/' separators name the same file as the name without them, so they are
 * dropped ("./a//b" is "a/b"). A leading '/' is kept (it makes the name
 * absolute, which the name check refuses), and so is a lone "." or a final
 * "/." (the name check refuses those as well).
 */
static void plain_name(const char *name, bounded_string *out) {
    const char *p = name;
    if (*p == '/')
        out->append_char(*p++);
    bool at_component_start = true;
    while (*p != '\0') {
        if (at_component_start && *p == '/') {
            p++; /* a repeated separator */
            continue;
        }
        if (at_component_start && p[0] == '.' && p[1] == '/') {
            p += 2; /* a "./" component */
            continue;
        }
        at_component_start = *p == '/';
        out->append_char(*p++);
    }
}

int32_t parse_manifest_line(const char *line, const char *label, kvu_file_manifest_entry **record,
                            kvu_record_arena *arena) {
    *record = nullptr;
    const char *p = line;
    while (is_space_or_tab(*p))
        p++;
    if (*p == '\0' || *p == '#')
        return 1;

    /* The terminator fails the test, so a short line never reads past its end. */
    for (int i = 0; i < HASH_CHECKED_CHARS; i++) {
        if (!is_lower_hex(p[i]))
            return syntax_error(label, " - bad or missing hash field for line:", line);
    }
    /* The hash word ends at a blank or the line's end; its first
     * BOUNDED_STRING_CAPACITY - 1 characters count. */
    size_t hash_length = 0;
    while (hash_length < BOUNDED_STRING_CAPACITY - 1 && p[hash_length] != '\0' &&
           p[hash_length] != ' ' && p[hash_length] != '\t' && p[hash_length] != '\n')
        hash_length++;

    const char *size_word = next_arg(p);
    int32_t size = 0;
    if (size_word == nullptr || !parse_int(size_word, &size))
        return syntax_error(label, " - bad or missing file size for line:", line);

    const char *name = next_arg(size_word);
    if (name == nullptr)
        return syntax_error(label, " - missing file name for line:", line);

    bounded_string plain;
    plain_name(name, &plain);
    *record = new_entry(plain.text, size_t(plain.length), p, hash_length, size, arena);
    if (*record == nullptr) {
        diag_print("Error in parse_manifest_line(), out of memory.", DIAG_STARTUP);
        return 0;
    }
    return 1;
}

int32_t kvu_file_manifest::remove_entry(const char *name) {
    for (kvu_file_manifest_entry **link = &entries; *link != nullptr; link = &(*link)->next) {
        kvu_file_manifest_entry *e = *link;
        if (strcmp(e->file_name, name) != 0)
            continue;
        index.remove(e);
        *link = e->next;
        kvu_free_manifest_entry(e);
        return 1;
    }
    return 0;
}

int32_t kvu_manifest_record_fits(const kvu_file_manifest_entry *record) {
    const char *name = record->file_name;
    const char *hash = record->hash != nullptr ? record->hash : "";
    if (name == nullptr || name[0] == '\0' || is_space_or_tab(name[0]))
        return 0;
    if (strpbrk(name, "\r\n") != nullptr || strpbrk(hash, " \t\r\n") != nullptr)
        return 0;
    for (int i = 0; i < HASH_CHECKED_CHARS; i++) {
        if (!is_lower_hex(hash[i]))
            return 0;
    }
    /* The same format as write_manifest_text, without its line end. */
    char size_text[16];
    int size_length = snprintf(size_text, sizeof size_text, "%10d", int(record->size));
    size_t line_length = strlen(hash) + 1 + size_t(size_length) + 1 + strlen(name);
    return line_length <= MANIFEST_LINE_BUFFER - 1 ? 1 : 0;
}

static uint32_t entry_hash(const void *thing) {
    return hash_text(static_cast<const kvu_file_manifest_entry *>(thing)->file_name);
}

static uint32_t key_hash(const void *key) {
    return hash_text(static_cast<const char *>(key));
}

static int32_t entry_matches(const void *thing, const void *key) {
    return strcmp(static_cast<const kvu_file_manifest_entry *>(thing)->file_name,
                  static_cast<const char *>(key)) == 0;
}

kvu_file_manifest::kvu_file_manifest()
    : entries(nullptr), index(entry_hash, key_hash, entry_matches), accepted_statement_version(0),
      accepted_certificate_version(0) {}

kvu_file_manifest::~kvu_file_manifest() {
    index.clear();
    kvu_free_manifest_entries(entries);
    entries = nullptr;
}

/*
 * Opens a list file the player's directory holds, refusing anything but a
 * regular file so that a FIFO cannot hold the launcher and a directory is
 * not taken for an empty list. A missing file is normal (the caller decides)
 * and is not reported; any other refusal is, with the system's reason, as an
 * operation's error (level 2): the caller prints the one line a player sees,
 * and -v shows why.
 */
static FILE *open_list_file(const char *path, const char *who) {
    int os_error = 0;
    FILE *f = platform_open_regular_stream(path, &os_error);
    if (f == nullptr && platform_file_exists(path)) {
        char text[256];
        bounded_string msg;
        msg.append("Error in ").append(who).append(" - cannot read '").append(path).append("': ");
        msg.append(platform_error_text(os_error, text, sizeof text)).append(".");
        diag_print(msg.text, DIAG_ERROR);
    }
    return f;
}

static const char statement_version_head[] = "# accepted-statement-version: ";
static const char certificate_version_head[] = "# accepted-certificate-version: ";

/* The value of "<head><1 to 18 digits>" at line, else -1. */
static int64_t header_version(const char *line, const char *head) {
    size_t n = strlen(head);
    if (strncmp(line, head, n) != 0)
        return -1;
    int64_t value = 0;
    const char *p = line + n;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 18; p++, digits++)
        value = value * 10 + (*p - '0');
    return digits > 0 && (*p == '\0' || *p == '\r') ? value : -1;
}

/* Keeps the highest accepted version a header line states; other lines
 * leave the manifest as it is. */
static void read_accepted_versions(kvu_file_manifest *m, const char *line) {
    int64_t v = header_version(line, statement_version_head);
    if (v > m->accepted_statement_version)
        m->accepted_statement_version = v;
    v = header_version(line, certificate_version_head);
    if (v > m->accepted_certificate_version)
        m->accepted_certificate_version = v;
}

int32_t kvu_file_manifest::read_file(const char *path) {
    FILE *f = open_list_file(path, "kvu_file_manifest::read_file()");
    if (f == nullptr)
        return -1;
    kvu_file_manifest_entry **tail = &entries;
    while (*tail != nullptr)
        tail = &(*tail)->next;

    char line[MANIFEST_LINE_BUFFER];
    int32_t count = 0;
    while (fget_line(f, line, MANIFEST_LINE_BUFFER) > 0) {
        read_accepted_versions(this, line);
        kvu_file_manifest_entry *record = nullptr;
        if (!parse_manifest_line(line, "file manifest", &record)) {
            fclose(f);
            return -1;
        }
        if (record == nullptr)
            continue;
        if (!index.add(record)) {
            kvu_free_manifest_entry(record);
            fclose(f);
            return -1;
        }
        *tail = record;
        tail = &record->next;
        count++;
    }
    fclose(f);
    return count;
}

int32_t kvu_file_manifest::prune_missing_files(const char *base) {
    bool with_base = base != nullptr && base[0] != '\0';
    int32_t kept = 0;
    kvu_file_manifest_entry **link = &entries;
    while (*link != nullptr) {
        kvu_file_manifest_entry *e = *link;
        bounded_string path;
        if (with_base)
            path.append(base).append("/");
        path.append(e->file_name);
        if (platform_file_exists(path.text)) {
            kept++;
            link = &e->next;
            continue;
        }
        index.remove(e);
        *link = e->next;
        kvu_free_manifest_entry(e);
    }
    return kept;
}

kvu_file_manifest_entry *kvu_file_manifest::find(const char *name) const {
    return static_cast<kvu_file_manifest_entry *>(index.find(name));
}

/* Gives e a copy of hash (null allowed): in place when it fits the room the
 * record's block holds, else in a block of its own. 0 when memory is short
 * (e unchanged). */
static int32_t replace_hash(kvu_file_manifest_entry *e, const char *hash) {
    size_t length = hash != nullptr ? strlen(hash) : 0;
    /* The name follows the hash text in the block, so the room is the gap. */
    size_t room =
        hash_in_block(e) && e->file_name != nullptr ? size_t(e->file_name - e->hash - 1) : 0;
    if (hash != nullptr && hash_in_block(e) && length <= room) {
        memmove(e->hash, hash, length + 1);
        return 1;
    }
    char *copy = dup_text(hash);
    if (hash != nullptr && copy == nullptr)
        return 0;
    if (e->hash != nullptr && !hash_in_block(e))
        free(e->hash);
    e->hash = copy;
    return 1;
}

int32_t kvu_file_manifest::update_entry(const kvu_file_manifest_entry *record) {
    kvu_file_manifest_entry *e = find(record->file_name);
    if (e != nullptr) {
        if (!replace_hash(e, record->hash))
            return 0;
        e->size = record->size;
        return 1;
    }
    e = kvu_new_manifest_entry(record->file_name, record->hash, record->size);
    if (e == nullptr)
        return 0;
    if (!index.add(e)) {
        kvu_free_manifest_entry(e);
        return 0;
    }
    e->next = entries;
    entries = e;
    return 1;
}

static const char MANIFEST_HEADER[] = "# This is an automatically generated file - do not modify\n"
                                      "# It contains a list of the files currently managed by the\n"
                                      "# updater.  Changing or deleting it may cause your next\n"
                                      "# update to download far more things than it needs.\n"
                                      "\n";

/* Reports a failed save in the one line a player sees (level 16); the
 * system's reason, when a call recorded one, follows as an operation's
 * error (level 2), which only -v shows. */
static int32_t save_failed(const char *path, int os_error = 0) {
    bounded_string msg;
    msg.append("Error in kvu_file_manifest::save_file() - unable to save file '")
        .append(path)
        .append("'.");
    diag_print(msg.text, DIAG_MANIFEST);
    if (os_error != 0) {
        char text[256];
        msg.clear();
        msg.append("Error in kvu_file_manifest::save_file() - ")
            .append(platform_error_text(os_error, text, sizeof text))
            .append(".");
        diag_print(msg.text, DIAG_ERROR);
    }
    return 0;
}

/* The accepted-version lines, only once something was accepted, so a
 * manifest of an unsigned launcher keeps its old bytes. */
static int32_t write_accepted_versions(FILE *f, const kvu_file_manifest *m) {
    if (m->accepted_statement_version > 0 &&
        fprintf(f, "%s%lld\n", statement_version_head,
                static_cast<long long>(m->accepted_statement_version)) < 0)
        return 0;
    if (m->accepted_certificate_version > 0 &&
        fprintf(f, "%s%lld\n", certificate_version_head,
                static_cast<long long>(m->accepted_certificate_version)) < 0)
        return 0;
    return 1;
}

/* Writes header and records; 0 at the first write error. */
static int32_t write_manifest_text(FILE *f, const kvu_file_manifest *m) {
    const kvu_file_manifest_entry *entries = m->entries;
    if (fputs(MANIFEST_HEADER, f) < 0 || !write_accepted_versions(f, m))
        return 0;
    save_step(KVU_SAVE_HEADER_WRITTEN);
    int32_t total = 0;
    for (const kvu_file_manifest_entry *e = entries; e != nullptr; e = e->next)
        total++;
    int32_t written = 0;
    for (const kvu_file_manifest_entry *e = entries; e != nullptr; e = e->next) {
        const char *hash = e->hash != nullptr ? e->hash : "";
        size_t hash_length = strlen(hash);
        if (hash_length < SHORT_HASH) {
            bounded_string msg;
            msg.append("Error in kvu_file_manifest::save_file(), file '")
                .append(e->file_name)
                .append("' had short hash len of ")
                .append_format("%d.\n", int(hash_length));
            diag_print(msg.text, SHORT_HASH_LEVEL);
        }
        if (fprintf(f, "%s %10d %s\n", hash, int(e->size), e->file_name) < 0)
            return 0;
        if (++written == total / 2)
            save_step(KVU_SAVE_HALF_WRITTEN);
    }
    return 1;
}

int32_t kvu_file_manifest::save_file(const char *path) {
    bounded_string new_path;
    new_path.append(path).append(KVU_MANIFEST_NEW_SUFFIX);
    /* A cut name could be the manifest itself; refuse rather than write over it. */
    if (strlen(path) + strlen(KVU_MANIFEST_NEW_SUFFIX) != size_t(new_path.length))
        return save_failed(path);

    int os_error = 0;
    FILE *f = platform_create_new_stream(new_path.text, &os_error);
    if (f == nullptr)
        return save_failed(path, os_error);
    save_step(KVU_SAVE_OPENED);
    setvbuf(f, nullptr, _IOFBF, SAVE_BUFFER);

    bool ok = write_manifest_text(f, this) != 0;
    if (ok)
        save_step(KVU_SAVE_ALL_WRITTEN);
    ok = ok && platform_sync_stream(f, &os_error) != 0;
    if (ok)
        save_step(KVU_SAVE_FLUSHED);
    ok = (fclose(f) == 0) && ok;
    if (ok)
        save_step(KVU_SAVE_CLOSED);
    ok = ok && platform_replace_file(new_path.text, path, &os_error) != 0;
    if (!ok) {
        platform_remove_file(new_path.text);
        return save_failed(path, os_error);
    }
    save_step(KVU_SAVE_RENAMED);
    /* The new manifest is complete either way; this only makes the rename durable sooner. */
    platform_sync_parent_directory(path);
    return 1;
}

int32_t kvu_file_manifest::read_exclude_file(const char *path,
                                             kvu_file_manifest_entry **list_head) {
    FILE *f = open_list_file(path, "kvu_file_manifest::read_exclude_file()");
    if (f == nullptr)
        return -1;
    kvu_file_manifest_entry **tail = list_head;
    while (*tail != nullptr)
        tail = &(*tail)->next;

    char line[MANIFEST_LINE_BUFFER];
    int32_t count = 0;
    while (fget_line(f, line, MANIFEST_LINE_BUFFER) > 0) {
        const char *p = line;
        while (is_space_or_tab(*p))
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        bounded_string plain; /* as the list's names are read */
        plain_name(p, &plain);
        kvu_file_manifest_entry *record = kvu_new_manifest_entry(plain.text, nullptr, 0);
        if (record == nullptr) {
            diag_print("Error in kvu_file_manifest::read_exclude_file(), out of memory.",
                       DIAG_STARTUP);
            break;
        }
        *tail = record;
        tail = &record->next;
        count++;
    }
    fclose(f);
    return count;
}
