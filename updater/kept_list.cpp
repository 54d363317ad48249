/*
 * The kept copy of the last accepted update list (see the header).
 */
#include "updater/kept_list.h"

#include <cinttypes>
#include <cstring>

#include "platform/durable_file.h"
#include "platform/file_system.h"

// Keeps one update list on disk as a head of fixed size followed by the list's bytes. Writing
// starts in a ".new" file whose head is only line feeds; the caller adds the body, and
// kvu_end_kept_list then writes the real head over that room and renames the file into place.
// kvu_open_kept_list reads the same head back, line by line, and hands out the stream only when
// every line parses and the body has the recorded length. Calls must therefore run begin, body,
// end, with the same path given to both.
static const char kept_name[] = "update_list.accepted";
static const char head_magic[] = "vellmora-kept-list-v1";

// The copy lives beside the temporary file: "a/b/tmp" gives "a/b/update_list.accepted", and a name
// without '/' gives the bare file name.
void kvu_kept_list_path(const char *temp_file, bounded_string *out) {
    out->clear();
    const char *slash = strrchr(temp_file, '/');
    if (slash != nullptr)
        out->append_bytes(temp_file, int32_t(slash - temp_file + 1));
    out->append(kept_name);
}

// Each validator takes one line of the head, so a line feed or other control character would shift
// the lines after it. Empty text fits and reads back as an empty line.
int32_t kvu_kept_list_validator_fits(const char *text) {
    size_t n = strlen(text);
    if (n >= KVU_KEPT_LIST_VALIDATOR_CAPACITY)
        return 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < 0x20 || text[i] > 0x7e)
            return 0;
    }
    return 1;
}

/* Takes the next line of head (at most capacity - 1 characters) into out and
 * moves *at past its line feed; 0 when there is no whole line. */
static int32_t next_line(const char *head, int32_t *at, char *out, int32_t capacity) {
    const char *start = head + *at;
    const char *feed =
        static_cast<const char *>(memchr(start, '\n', size_t(KVU_KEPT_LIST_HEAD_BYTES - *at)));
    if (feed == nullptr || feed - start >= capacity)
        return 0;
    memcpy(out, start, size_t(feed - start));
    out[feed - start] = '\0';
    *at = int32_t(feed - head + 1);
    return 1;
}

static int32_t hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* A decimal count of at most 18 digits ending at a blank or the text's end. */
static int32_t parse_count(const char **text, int64_t *out) {
    // Eighteen digits always fit an int64_t; a 19th stops the loop on a digit and is refused
    // below. From "120 4096 7" the first call takes 120 and leaves *text at "4096 7".
    const char *p = *text;
    int64_t value = 0;
    int32_t digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 18) {
        value = value * 10 + (*p - '0');
        p++;
        digits++;
    }
    if (digits == 0 || (*p != ' ' && *p != '\0'))
        return 0;
    *out = value;
    *text = *p == ' ' ? p + 1 : p;
    return 1;
}

static int32_t parse_sizes(const char *line, kvu_kept_list_facts *facts) {
    for (int32_t i = 0; i < KVU_SHA256_SIZE; i++) {
        int32_t high = hex_value(line[2 * i]);
        // A short line ends safely here: its terminator is no hex digit, so nothing after it is
        // read.
        int32_t low = high < 0 ? -1 : hex_value(line[2 * i + 1]);
        if (low < 0)
            return 0;
        facts->sha256[i] = static_cast<unsigned char>(high * 16 + low);
    }
    const char *p = line + KVU_SHA256_HEX_LENGTH;
    if (*p++ != ' ')
        return 0;
    return parse_count(&p, &facts->compressed_length) && parse_count(&p, &facts->inflated_length) &&
           parse_count(&p, &facts->records) && *p == '\0';
}

// On success the caller owns the stream, which stands at the first body byte. On null, facts may
// be partly filled and must not be used.
FILE *kvu_open_kept_list(const char *path, kvu_kept_list_facts *facts) {
    FILE *in = nullptr;
    int64_t size = 0;
    if (platform_open_regular(path, &in, &size) != PLATFORM_OPEN_REGULAR)
        return nullptr;
    char head[KVU_KEPT_LIST_HEAD_BYTES];
    char line[KVU_KEPT_LIST_HEAD_BYTES];
    int32_t at = 0;
    bool good = fread(head, 1, sizeof head, in) == sizeof head &&
                next_line(head, &at, line, int32_t(sizeof line)) && strcmp(line, head_magic) == 0 &&
                next_line(head, &at, line, int32_t(sizeof line)) && parse_sizes(line, facts) &&
                next_line(head, &at, facts->etag, int32_t(sizeof facts->etag)) &&
                next_line(head, &at, facts->last_modified, int32_t(sizeof facts->last_modified)) &&
                size - KVU_KEPT_LIST_HEAD_BYTES == facts->compressed_length;
    if (!good) {
        fclose(in);
        return nullptr;
    }
    return in;
}

static void new_path_of(const char *path, bounded_string *out) {
    out->clear();
    out->append(path).append(".new");
}

FILE *kvu_begin_kept_list(const char *path) {
    bounded_string new_path;
    new_path_of(path, &new_path);
    FILE *out = platform_create_new_stream(new_path.text);
    if (out == nullptr)
        return nullptr;
    // Holds the head's place until the length and hash are known. A file abandoned in this state
    // fails to open, as its first line is empty instead of the magic.
    char room[KVU_KEPT_LIST_HEAD_BYTES];
    memset(room, '\n', sizeof room);
    if (fwrite(room, 1, sizeof room, out) != sizeof room) {
        fclose(out);
        platform_remove_file(new_path.text);
        return nullptr;
    }
    return out;
}

/* The head for facts, padded with line feeds; 0 when it does not fit. */
static int32_t format_head(const kvu_kept_list_facts *facts, char head[KVU_KEPT_LIST_HEAD_BYTES]) {
    if (!kvu_kept_list_validator_fits(facts->etag) ||
        !kvu_kept_list_validator_fits(facts->last_modified))
        return 0;
    char hex[KVU_SHA256_HEX_LENGTH + 1];
    kvu_sha256_hex(facts->sha256, hex);
    memset(head, '\n', KVU_KEPT_LIST_HEAD_BYTES);
    int n = snprintf(head, KVU_KEPT_LIST_HEAD_BYTES,
                     "%s\n%s %" PRId64 " %" PRId64 " %" PRId64 "\n%s\n%s\n", head_magic, hex,
                     facts->compressed_length, facts->inflated_length, facts->records, facts->etag,
                     facts->last_modified);
    // A result equal to the head's size is already cut short, because snprintf needs one byte for
    // its terminator.
    if (n < 0 || n >= KVU_KEPT_LIST_HEAD_BYTES)
        return 0;
    head[n] = '\n'; /* snprintf's terminator becomes padding */
    return 1;
}

void kvu_remove_kept_list(const char *path) {
    platform_remove_file(path);
}

// Closes out in every case. With keep zero the new file is dropped and the copy at path stays;
// facts may then be null.
int32_t kvu_end_kept_list(FILE *out, const char *path, int32_t keep,
                          const kvu_kept_list_facts *facts) {
    bounded_string new_path;
    new_path_of(path, &new_path);
    char head[KVU_KEPT_LIST_HEAD_BYTES];
    // The head goes in last and is synced with the body before the rename, so path is not switched
    // to unflushed data.
    bool placed = keep && facts != nullptr && format_head(facts, head) &&
                  fseek(out, 0, SEEK_SET) == 0 &&
                  fwrite(head, 1, sizeof head, out) == sizeof head && platform_sync_stream(out);
    // fclose stands first so that it runs even after a failure; a failed close also prevents the
    // rename.
    placed = (fclose(out) == 0) && placed;
    placed = placed && platform_replace_file(new_path.text, path);
    if (!placed) {
        platform_remove_file(new_path.text);
        // When a list was to be kept but could not be, the earlier copy goes too, so an outdated
        // list is not left as the accepted one.
        if (keep)
            platform_remove_file(path);
        return 0;
    }
    /* A copy whose entry is lost in a crash costs one fetch, nothing more:
     * the directory's flush failing does not undo it. */
    platform_sync_parent_directory(path);
    return 1;
}
