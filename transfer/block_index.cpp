/*
 * The block index: its weak sum, its parser (for bytes from the server,
 * untrusted) and its builder (for the publisher).
 *
 * The parser accepts exactly one spelling of an index: the magic line, one
 * header line of canonical decimals and lowercase hex, and exactly the
 * records the header announces. Every number is checked against the record
 * of the file it claims to describe before anything is allocated, so
 * memory is bounded by the bytes received, themselves bounded by
 * KVU_BLOCK_INDEX_MAX_BYTES.
 */
#include "transfer/block_index.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "support/bounded_string.h"
#include "support/diag.h"

namespace {

/* Eight byte tables: weak_tables.t[j][c] = T[c] * M^j, so eight bytes cost
 * one multiplication of the running state (by M^8) and eight additions. */
struct weak_tables_type {
    // Row j serves a byte that has j more bytes after it in its group of eight; row 0 is T itself.
    uint64_t t[8][256];
    uint64_t m8; /* M^8 */
};

// Advances x through the reference, so successive calls with one seed give successive table
// entries.
constexpr uint64_t splitmix64(uint64_t &x) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Row j is row j - 1 times M, so t[2][c] = T[c] * M^2. Unsigned arithmetic wraps, which is the mod
// 2^64 of the format. Changing the seed, the mixing or the multiplier changes every stored weak
// sum, so indexes already written would no longer match.
constexpr weak_tables_type make_weak_tables() {
    weak_tables_type w{};
    uint64_t seed = 0x76656c6c6d6f7261ull; /* fixed: the sum is part of the format */
    for (int c = 0; c < 256; c++)
        w.t[0][c] = splitmix64(seed);
    for (int j = 1; j < 8; j++) {
        for (int c = 0; c < 256; c++)
            w.t[j][c] = w.t[j - 1][c] * KVU_BLOCK_WEAK_MULTIPLIER;
    }
    uint64_t m = 1;
    for (int j = 0; j < 8; j++)
        m *= KVU_BLOCK_WEAK_MULTIPLIER;
    w.m8 = m;
    return w;
}

// Built at compile time, so the tables are ready before any run-time initialisation and need no
// locking.
constexpr weak_tables_type weak_tables = make_weak_tables();

// The longest line the parser takes is three 18-digit numbers with their spaces (57 bytes), 64 hex
// digits and a line feed: 122 bytes, within this bound.
enum { HEADER_LINE_MAX = 160 };

// Names the parser in its text, so it suits that function alone; the builder prints nothing and
// tells of failure by returning 0.
void report(const char *problem) {
    bounded_string msg;
    msg.append("Error in kvu_block_index_parse(), ").append(problem);
    diag_print(msg.text, DIAG_ERROR);
}

/* Reads a canonical decimal (no sign, no leading zero but "0" itself, at
 * most 18 digits so it cannot overflow) ending at stop; advances *p. */
int read_decimal(const unsigned char **p, const unsigned char *end, char stop, int64_t *value) {
    const unsigned char *s = *p;
    uint64_t v = 0; /* 19 digits fit; more are refused before they are read */
    int digits = 0;
    // Reading goes on to a 19th digit so that an overlong number shows up as digits == 19 and is
    // refused below.
    while (s < end && *s >= '0' && *s <= '9' && digits < 19) {
        v = v * 10 + (*s - '0');
        s++;
        digits++;
    }
    // *p has not moved yet, so **p is still the first digit: "0" passes and "007" does not. s >=
    // end is tested before *s is read. On refusal neither *p nor *value changes.
    if (digits == 0 || digits > 18 || (digits > 1 && **p == '0') || s >= end || *s != stop)
        return 0;
    *value = int64_t(v);
    *p = s + 1;
    return 1;
}

int is_lower_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Stops at the first character that is not lowercase hex, the terminator included, so a short
// string is not read past its end.
int is_sha256_hex(const char *text) {
    if (text == nullptr)
        return 0;
    for (int i = 0; i < 64; i++) {
        if (!is_lower_hex((unsigned char)text[i]))
            return 0;
    }
    return text[64] == '\0';
}

uint32_t read_be32(const unsigned char *p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 as an int
    // would not fit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void write_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* Checks the header's numbers against the record; a problem text or null. */
const char *header_problem(int64_t size, int64_t block_size, int64_t count, const char *hex,
                           int64_t file_size, const char *sha256_hex, size_t record_bytes) {
    if (size != file_size)
        return "index is for a file of another size.";
    // Compares 64 bytes rather than strings, since hex points into the received bytes and has no
    // terminator.
    if (memcmp(hex, sha256_hex, 64) != 0)
        return "index is for another version of the file (SHA-256 differs).";
    // Must precede the count check, which divides by block_size.
    if (block_size < KVU_BLOCK_SIZE_MIN || block_size > KVU_BLOCK_SIZE_MAX)
        return "block size out of bounds.";
    // Rounds up: 100000 bytes in blocks of 65536 need (100000 + 65535) / 65536 = 2 records, and an
    // empty file needs 0. The sum cannot overflow, as size has at most 18 digits.
    if (count != (size + block_size - 1) / block_size)
        return "block count does not match the file size.";
    // The division bounds count first, so the multiplication cannot wrap. The second test refuses
    // leftover bytes: with count 2, 45 bytes pass the first test (45 / 20 = 2) but are not 40.
    if (uint64_t(count) > record_bytes / KVU_BLOCK_RECORD_SIZE ||
        record_bytes != size_t(count) * KVU_BLOCK_RECORD_SIZE)
        return "records do not match the block count.";
    return nullptr;
}

} // namespace

uint64_t kvu_block_weak_table(unsigned char byte) {
    return weak_tables.t[0][byte];
}

// Eight single steps multiply the old state by M^8 and the first byte's entry by M^7, down to M^0
// for the last; the loop adds those products from the tables. The result is therefore the same
// however the input is split between calls.
uint64_t kvu_block_weak_extend(uint64_t state, const unsigned char *bytes, size_t n) {
    const auto &t = weak_tables.t;
    while (n >= 8) {
        state = state * weak_tables.m8 + t[7][bytes[0]] + t[6][bytes[1]] + t[5][bytes[2]] +
                t[4][bytes[3]] + t[3][bytes[4]] + t[2][bytes[5]] + t[1][bytes[6]] + t[0][bytes[7]];
        bytes += 8;
        n -= 8;
    }
    for (; n > 0; n--, bytes++)
        state = state * KVU_BLOCK_WEAK_MULTIPLIER + t[0][*bytes];
    return state;
}

uint32_t kvu_block_weak_sum(const unsigned char *bytes, size_t n) {
    return kvu_block_weak_of(kvu_block_weak_extend(0, bytes, n));
}

// i must lie in 0..block_count - 1; it is not checked. For 100000 bytes in blocks of 65536, block
// 1 starts at 65536 and has 34464 bytes. The start is computed in 64 bits because block 32768 of
// 64 KiB already begins at 2^31.
int64_t kvu_block_length(const kvu_block_index *index, int32_t i) {
    int64_t start = int64_t(i) * index->block_size;
    int64_t rest = index->file_size - start;
    return rest < index->block_size ? rest : index->block_size;
}

// The pointers must be null or come from malloc, so a struct that was never zeroed or parsed into
// must not be passed. Clearing it makes a second call harmless.
void kvu_block_index_free(kvu_block_index *index) {
    free(index->weak);
    free(index->strong);
    memset(index, 0, sizeof *index);
}

int32_t kvu_block_index_parse(const unsigned char *bytes, size_t size, int64_t file_size,
                              const char *sha256_hex, kvu_block_index *index) {
    // Clears without freeing: an index that still owns arrays has to go through
    // kvu_block_index_free() first.
    memset(index, 0, sizeof *index);
    if (!is_sha256_hex(sha256_hex) || file_size < 0) {
        report("no SHA-256 and size to check the index against.");
        return 0;
    }
    if (bytes == nullptr || size > KVU_BLOCK_INDEX_MAX_BYTES) {
        report("index missing or larger than its bound.");
        return 0;
    }
    const size_t magic_length = strlen(KVU_BLOCK_INDEX_MAGIC);
    // The size test comes first so that the magic and the line feed after it lie inside the
    // buffer.
    if (size < magic_length + 1 || memcmp(bytes, KVU_BLOCK_INDEX_MAGIC, magic_length) != 0 ||
        bytes[magic_length] != '\n') {
        report("not a block index of a known version.");
        return 0;
    }
    const unsigned char *p = bytes + magic_length + 1;
    const unsigned char *end = bytes + size;
    // Limits the header scan to HEADER_LINE_MAX bytes, or to the end of the data if that is
    // nearer.
    const unsigned char *line_end =
        p + (end - p < ptrdiff_t(HEADER_LINE_MAX) ? end - p : ptrdiff_t(HEADER_LINE_MAX));
    int64_t listed_size = 0, block_size = 0, count = 0;
    // Each successful read leaves p just past its separator, so the calls must stay in this order.
    // The 65 bytes then required are the hash and its line feed.
    if (!read_decimal(&p, line_end, ' ', &listed_size) ||
        !read_decimal(&p, line_end, ' ', &block_size) || !read_decimal(&p, line_end, ' ', &count) ||
        line_end - p < 65 || p[64] != '\n') {
        report("malformed header line.");
        return 0;
    }
    for (int i = 0; i < 64; i++) {
        if (!is_lower_hex(p[i])) {
            report("malformed header line.");
            return 0;
        }
    }
    const char *hex = reinterpret_cast<const char *>(p);
    p += 65;
    const char *problem =
        header_problem(listed_size, block_size, count, hex, file_size, sha256_hex, size_t(end - p));
    if (problem != nullptr) {
        report(problem);
        return 0;
    }
    /* count <= KVU_BLOCK_INDEX_MAX_BYTES / KVU_BLOCK_RECORD_SIZE here. */
    size_t n = size_t(count);
    // An empty file has no records; asking for 1 byte keeps a null result from malloc(0) from
    // looking like lack of memory.
    uint32_t *weak = static_cast<uint32_t *>(malloc(n ? n * sizeof(uint32_t) : 1));
    unsigned char *strong = static_cast<unsigned char *>(malloc(n ? n * KVU_BLOCK_STRONG_SIZE : 1));
    if (weak == nullptr || strong == nullptr) {
        free(weak);
        free(strong);
        report("out of memory.");
        return 0;
    }
    // No bounds check is needed here, because header_problem() has established that exactly n
    // records remain after p.
    for (size_t i = 0; i < n; i++, p += KVU_BLOCK_RECORD_SIZE) {
        weak[i] = read_be32(p);
        memcpy(strong + i * KVU_BLOCK_STRONG_SIZE, p + 4, KVU_BLOCK_STRONG_SIZE);
    }
    // The index is filled in only after the last possible failure, so each earlier return leaves
    // it zeroed.
    index->file_size = listed_size;
    index->block_size = int32_t(block_size);
    index->block_count = int32_t(count);
    index->weak = weak;
    index->strong = strong;
    memcpy(index->sha256_hex, hex, 64);
    index->sha256_hex[64] = '\0';
    return 1;
}

/* ---- builder ---- */

namespace {

/* Room for the magic line and the longest header line. */
const size_t header_room = sizeof KVU_BLOCK_INDEX_MAGIC + HEADER_LINE_MAX;
// The header's room is reserved in advance, so finished records and header together stay within
// the file bound. That leaves 2096968 bytes, or 104848 whole records.
const size_t records_limit = KVU_BLOCK_INDEX_MAX_BYTES - header_room;

EVP_MD_CTX *digest_of(kvu_block_index_builder *b) {
    return static_cast<EVP_MD_CTX *>(b->digest);
}

/* Appends the record of the finished current block and starts the next. */
int end_block(kvu_block_index_builder *b) {
    if (b->records_size + KVU_BLOCK_RECORD_SIZE > b->records_capacity) {
        // Starts at 64 records and doubles. Near the bound the capacity is cut to whole records;
        // if that gives no room for one more, the build fails.
        size_t capacity =
            b->records_capacity ? b->records_capacity * 2 : 64 * KVU_BLOCK_RECORD_SIZE;
        if (capacity > records_limit)
            capacity = records_limit - records_limit % KVU_BLOCK_RECORD_SIZE;
        if (capacity < b->records_size + KVU_BLOCK_RECORD_SIZE)
            return 0; /* the index would pass its bound */
        // The result goes to a separate pointer because a failed realloc leaves the old array
        // allocated, and b must keep it for kvu_block_index_builder_free().
        void *grown = realloc(b->records, capacity);
        if (grown == nullptr)
            return 0;
        b->records = static_cast<unsigned char *>(grown);
        b->records_capacity = capacity;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the digest, so the same context is initialised again at once for the next
    // block.
    if (EVP_DigestFinal_ex(digest_of(b), digest, &length) != 1 || length != 32 ||
        EVP_DigestInit_ex(digest_of(b), EVP_sha256(), nullptr) != 1)
        return 0;
    unsigned char *record = b->records + b->records_size;
    write_be32(record, kvu_block_weak_of(b->weak_state));
    memcpy(record + 4, digest, KVU_BLOCK_STRONG_SIZE);
    b->records_size += KVU_BLOCK_RECORD_SIZE;
    b->weak_state = 0;
    b->block_bytes = 0;
    return 1;
}

} // namespace

int32_t kvu_block_index_builder_start(kvu_block_index_builder *b, int32_t block_size) {
    memset(b, 0, sizeof *b);
    if (block_size < KVU_BLOCK_SIZE_MIN || block_size > KVU_BLOCK_SIZE_MAX)
        return 0;
    b->block_size = block_size;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // Stored before the check so that the free call below releases a context whose initialisation
    // failed.
    b->digest = md;
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        kvu_block_index_builder_free(b);
        return 0;
    }
    return 1;
}

// Chunks may be of any size and need not match block boundaries. With 65536-byte blocks, a first
// call of 100000 bytes finishes one record and leaves 34464 bytes pending. A failure is sticky:
// later calls consume nothing and return 0.
int32_t kvu_block_index_builder_add(kvu_block_index_builder *b, const unsigned char *bytes,
                                    size_t n) {
    while (!b->failed && n > 0) {
        size_t room = size_t(b->block_size - b->block_bytes);
        size_t take = n < room ? n : room;
        b->weak_state = kvu_block_weak_extend(b->weak_state, bytes, take);
        if (EVP_DigestUpdate(digest_of(b), bytes, take) != 1)
            b->failed = 1;
        b->block_bytes += int64_t(take);
        b->bytes_seen += int64_t(take);
        bytes += take;
        n -= take;
        // A block is closed as soon as it is full, so room above is at least 1 and a file that is
        // an exact multiple of the block size gets no empty last record.
        if (!b->failed && b->block_bytes == b->block_size && !end_block(b))
            b->failed = 1;
    }
    return !b->failed;
}

int32_t kvu_block_index_builder_finish(kvu_block_index_builder *b, const char *sha256_hex,
                                       unsigned char **out, size_t *out_size) {
    *out = nullptr;
    *out_size = 0;
    // Closes the short last block. Empty input has none and gives an index of zero records.
    if (!b->failed && b->block_bytes > 0 && !end_block(b))
        b->failed = 1;
    int32_t ok = 0;
    if (!b->failed && is_sha256_hex(sha256_hex)) {
        char header[header_room];
        int length = snprintf(header, sizeof header, "%s\n%lld %d %lld %s\n", KVU_BLOCK_INDEX_MAGIC,
                              (long long)b->bytes_seen, int(b->block_size),
                              (long long)(b->records_size / KVU_BLOCK_RECORD_SIZE), sha256_hex);
        size_t total = size_t(length) + b->records_size;
        unsigned char *bytes = static_cast<unsigned char *>(malloc(total));
        // snprintf returns the length it needed, so a value below the buffer size rules out a
        // truncated header.
        if (length > 0 && size_t(length) < sizeof header && bytes != nullptr &&
            total <= KVU_BLOCK_INDEX_MAX_BYTES) {
            memcpy(bytes, header, size_t(length));
            if (b->records_size > 0)
                memcpy(bytes + length, b->records, b->records_size);
            *out = bytes;
            *out_size = total;
            ok = 1;
        } else {
            free(bytes);
        }
    }
    kvu_block_index_builder_free(b);
    return ok;
}

// Both free functions accept null, so a zeroed or already released builder may be passed.
void kvu_block_index_builder_free(kvu_block_index_builder *b) {
    EVP_MD_CTX_free(digest_of(b));
    free(b->records);
    memset(b, 0, sizeof *b);
}

// Reads from the stream's current position and leaves it open. Only the form of sha256_hex is
// checked, not that it belongs to these bytes.
int32_t kvu_block_index_build(FILE *stream, int32_t block_size, const char *sha256_hex,
                              unsigned char **out, size_t *out_size) {
    *out = nullptr;
    *out_size = 0;
    kvu_block_index_builder b;
    if (!kvu_block_index_builder_start(&b, block_size))
        return 0;
    enum { READ_SIZE = 256 * 1024 };
    unsigned char *buffer = static_cast<unsigned char *>(malloc(READ_SIZE));
    size_t n = 0;
    while (buffer != nullptr && (n = fread(buffer, 1, READ_SIZE, stream)) > 0 &&
           kvu_block_index_builder_add(&b, buffer, n)) {
    }
    // The loop ends alike on end of file, read error and failed build. They must be told apart
    // here, or a read error would yield a well-formed index of a truncated file.
    int read_ok = buffer != nullptr && !ferror(stream) && !b.failed;
    free(buffer);
    if (!read_ok) {
        kvu_block_index_builder_free(&b);
        return 0;
    }
    return kvu_block_index_builder_finish(&b, sha256_hex, out, out_size);
}
