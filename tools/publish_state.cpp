/*
 * Reading and writing the publisher's state file. One header line,
 * "vellmora-publish-state 2 <list sha256 hex>", then one line per name, in
 * byte order of the names:
 *
 *   <sha256 hex> <listed size> <source: device inode size mtime_ns ctime_ns>
 *                <served: device inode size mtime_ns ctime_ns> <name>
 *
 * all on one line, fields separated by one space, numbers in decimal. The
 * name comes last and runs to the line feed (a published name holds no
 * line feed or carriage return), so names with spaces need no quoting.
 */
#include "tools/publish_state.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "manifest/sha256_text.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "tools/publish_blocks.h"
#include "tools/publish_walk.h"
#include "tools/served_list.h"

namespace {

const char header[] = "vellmora-publish-state 2 ";
/* The header: its text, the list's digest in hex, a line feed. */
const size_t header_length = sizeof header - 1 + 64 + 1;
/* Bytes read at a time; lines are cut within it. */
const size_t read_block = size_t(1) << 20;

/* Reads a decimal number below 2^64 ending at a space; advances *p past
 * the space. 0 on anything else. */
int take_unsigned(const char **p, uint64_t *value) {
    const char *s = *p;
    if (*s < '0' || *s > '9')
        return 0;
    uint64_t v = 0;
    /* Nineteen digits never overflow; only a twentieth is checked. */
    for (int digits = 0; digits < 19 && *s >= '0' && *s <= '9'; digits++, s++)
        v = v * 10 + uint64_t(*s - '0');
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (UINT64_MAX - uint64_t(*s - '0')) / 10)
            return 0;
        v = v * 10 + uint64_t(*s - '0');
    }
    if (*s != ' ')
        return 0;
    *value = v;
    *p = s + 1;
    return 1;
}

/* Reads a decimal number (a '-' allowed when negative_ok) of an int64_t
 * ending at a space, as take_unsigned. */
int take_number(const char **p, int negative_ok, int64_t *value) {
    int negative = **p == '-' && negative_ok;
    const char *s = *p + negative;
    uint64_t v;
    if (!take_unsigned(&s, &v) || v > uint64_t(INT64_MAX))
        return 0;
    *value = negative ? -int64_t(v) : int64_t(v);
    *p = s;
    return 1;
}

/* device, inode, size, mtime, ctime; size -1 only where unknown_ok. */
int take_identity(const char **p, int unknown_ok, platform_file_identity *id) {
    uint64_t device, inode;
    int64_t size, mtime, ctime;
    if (!take_unsigned(p, &device) || !take_unsigned(p, &inode) ||
        !take_number(p, unknown_ok, &size) || !take_number(p, 1, &mtime) ||
        !take_number(p, 1, &ctime) || size < -1)
        return 0;
    id->device = device;
    id->inode = inode;
    id->size = size;
    id->mtime_ns = mtime;
    id->ctime_ns = ctime;
    return 1;
}

struct state_record {
    unsigned char sha256[32];
    int64_t listed_size;
    platform_file_identity source, served;
    const char *name; /* into the line */
    size_t name_length;
};

/* Parses one record line of length bytes (line feed removed); 0 when malformed. */
int parse_record(const char *line, size_t length, state_record &r) {
    if (length < 66 || line[64] != ' ' || !kvu_sha256_from_hex(line, r.sha256))
        return 0;
    const char *p = line + 65;
    if (!take_number(&p, 0, &r.listed_size) || !take_identity(&p, 0, &r.source) ||
        !take_identity(&p, 1, &r.served))
        return 0;
    r.name = p;
    r.name_length = length - size_t(p - line);
    return r.name_length > 0 && memchr(r.name, '\r', r.name_length) == nullptr &&
           memchr(r.name, '\0', r.name_length) == nullptr;
}

/* What one pass over the records needs beside them. */
struct state_reader {
    std::vector<published_file> *files;
    size_t next_file = 0; /* files before it have names below the last record's */
    size_t records = 0, record_limit;
    std::string last_name;
    publish_state_extra *extra;
    std::string *problem;
};

/* Takes one line; 0 and a problem when it is not a record or out of order. */
int take_line(state_reader &r, const char *line, size_t length) {
    state_record record;
    if (!parse_record(line, length, record)) {
        *r.problem = "a malformed record";
        return 0;
    }
    if (++r.records > r.record_limit) {
        *r.problem = "more records than a list may hold";
        return 0;
    }
    if (r.records > 1 && compare_names(r.last_name.data(), r.last_name.size(), record.name,
                                       record.name_length) >= 0) {
        *r.problem = "names out of order or recorded twice";
        return 0;
    }
    r.last_name.assign(record.name, record.name_length);
    std::array<unsigned char, 32> digest;
    memcpy(digest.data(), record.sha256, digest.size());
    r.extra->digests.push_back(digest);
    std::vector<published_file> &files = *r.files;
    while (r.next_file < files.size() &&
           compare_names(files[r.next_file].name, files[r.next_file].name_length, record.name,
                         record.name_length) < 0)
        r.next_file++;
    if (r.next_file == files.size() ||
        compare_names(files[r.next_file].name, files[r.next_file].name_length, record.name,
                      record.name_length) != 0) {
        r.extra->unlisted.push_back(r.last_name);
        return 1;
    }
    published_file &f = files[r.next_file];
    f.flags |= PUBLISHED_RECORDED;
    if (needs_block_index(uint64_t(record.listed_size)))
        f.flags |= PUBLISHED_WAS_LARGE;
    memcpy(f.sha256, record.sha256, sizeof f.sha256);
    f.source = record.source;
    f.served = record.served;
    return 1;
}

/* Reads the records after the header, a block at a time, at most size bytes. */
publish_state_result read_records(FILE *in, uint64_t size, state_reader &r) {
    std::vector<char> block(read_block + publish_state_line_limit + 1);
    size_t held = 0; /* bytes of an unfinished line at the block's start */
    uint64_t total = 0;
    bool header_seen = false;
    for (;;) {
        size_t got = fread(block.data() + held, 1, block.size() - held, in);
        if (ferror(in)) {
            *r.problem = "a read error";
            return PUBLISH_STATE_BAD;
        }
        total += got;
        if (total > size) {
            *r.problem = "a file that grew while read";
            return PUBLISH_STATE_BAD;
        }
        size_t end = held + got, start = 0;
        if (!header_seen) {
            if (end < header_length || memcmp(block.data(), header, sizeof header - 1) != 0 ||
                !kvu_sha256_from_hex(block.data() + sizeof header - 1, r.extra->list_sha256) ||
                block[header_length - 1] != '\n') {
                *r.problem = "not a state file of this version";
                return PUBLISH_STATE_BAD;
            }
            header_seen = true;
            start = header_length;
        }
        for (;;) {
            char *line = block.data() + start;
            char *line_end = static_cast<char *>(memchr(line, '\n', end - start));
            if (line_end == nullptr)
                break;
            if (size_t(line_end - line) > publish_state_line_limit) {
                *r.problem = "a line too long";
                return PUBLISH_STATE_BAD;
            }
            if (!take_line(r, line, size_t(line_end - line)))
                return PUBLISH_STATE_BAD;
            start = size_t(line_end - block.data()) + 1;
        }
        held = end - start;
        if (held > publish_state_line_limit) {
            *r.problem = "a line too long";
            return PUBLISH_STATE_BAD;
        }
        if (got == 0) {
            if (held != 0) {
                *r.problem = "a line unterminated";
                return PUBLISH_STATE_BAD;
            }
            return PUBLISH_STATE_READ;
        }
        memmove(block.data(), block.data() + start, held);
    }
}

/* Writes v in decimal at out; the end. */
char *put_digits(char *out, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

/* Appends " <value>" in decimal. */
char *put_unsigned(char *out, uint64_t value) {
    *out++ = ' ';
    return put_digits(out, value);
}

char *put_number(char *out, int64_t value) {
    *out++ = ' ';
    if (value < 0)
        *out++ = '-';
    return put_digits(out, value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value));
}

char *put_identity(char *out, const platform_file_identity &id) {
    out = put_unsigned(out, id.device);
    out = put_unsigned(out, id.inode);
    out = put_number(out, id.size);
    out = put_number(out, id.mtime_ns);
    return put_number(out, id.ctime_ns);
}

} // namespace

publish_state_result read_publish_state(const std::string &path, size_t record_limit,
                                        std::vector<published_file> &files,
                                        publish_state_extra *extra, std::string &problem) {
    extra->unlisted.clear();
    extra->digests.clear();
    if (platform_lstat_kind(path.c_str()) == PLATFORM_ENTRY_MISSING)
        return PUBLISH_STATE_ABSENT;
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    if (platform_open_regular(path.c_str(), &in, &size, &error) != PLATFORM_OPEN_REGULAR) {
        problem = "not a regular file";
        return PUBLISH_STATE_BAD;
    }
    publish_state_result result = PUBLISH_STATE_BAD;
    const uint64_t byte_limit = uint64_t(record_limit) * (publish_state_line_limit + 1) + 64;
    char why[256];
    const char *not_private = platform_privacy_problem(in, why, sizeof why);
    if (not_private != nullptr) {
        problem = not_private;
    } else if (size < 0 || uint64_t(size) > byte_limit) {
        problem = "larger than any state of a list";
    } else {
        state_reader r{&files, 0, 0, record_limit, std::string(), extra, &problem};
        extra->digests.reserve(files.size()); /* about as many records as files */
        result = read_records(in, uint64_t(size), r);
    }
    fclose(in);
    if (result != PUBLISH_STATE_READ) {
        for (published_file &f : files) {
            f.flags &= ~uint32_t(PUBLISHED_RECORDED | PUBLISHED_WAS_LARGE);
            f.source = f.served = platform_file_identity{};
        }
        extra->unlisted.clear();
        extra->digests.clear();
    }
    return result;
}

namespace {

/* The header with a blank digest and every record, a block at a time; on
 * the writer's thread. */
void write_records(publish_state_writer *w, const std::vector<published_file> *files) {
    /* Records are formatted into one block and written a block at a time. */
    std::vector<char> block(read_block + publish_state_line_limit);
    memcpy(block.data(), header, sizeof header - 1);
    memset(block.data() + sizeof header - 1, '0', 64);
    block[header_length - 1] = '\n';
    size_t used = header_length;
    int ok = 1;
    for (size_t i = 0; ok && i <= files->size(); i++) {
        if (i == files->size() || used > read_block) {
            ok = fwrite(block.data(), 1, used, w->out) == used;
            used = 0;
            if (i == files->size())
                break;
        }
        const published_file &f = (*files)[i];
        char *p = block.data() + used;
        char hex[65];
        kvu_sha256_hex(f.sha256, hex);
        memcpy(p, hex, 64);
        p = put_number(p + 64, int64_t(f.size));
        p = put_identity(p, f.source);
        p = put_identity(p, f.served);
        *p++ = ' ';
        memcpy(p, f.name, f.name_length); /* at most 947 bytes: the walk refuses longer */
        p[f.name_length] = '\n';
        used = size_t(p + f.name_length + 1 - block.data());
    }
    if (!ok)
        w->error = platform_last_error(); /* this thread's */
    w->ok = ok;
}

} // namespace

void publish_state_start(publish_state_writer *w, const std::string &path,
                         const std::vector<published_file> &files) {
    w->path = path;
    w->temporary = path + ".publish-tmp";
    w->ok = 0;
    w->error = 0;
    w->out = platform_create_private(w->temporary.c_str(), &w->error);
    if (w->out == nullptr && platform_file_exists(w->temporary.c_str())) {
        platform_remove_file(w->temporary.c_str()); /* a stale one, or a link: never followed */
        w->out = platform_create_private(w->temporary.c_str(), &w->error);
    }
    if (w->out == nullptr)
        return;
    w->worker = std::thread(write_records, w, &files);
}

publish_state_writer::~publish_state_writer() {
    publish_state_abandon(this);
}

void publish_state_abandon(publish_state_writer *w) {
    if (w->worker.joinable())
        w->worker.join();
    if (w->out != nullptr) {
        fclose(w->out);
        w->out = nullptr;
        platform_remove_file(w->temporary.c_str());
    }
}

int publish_state_finish(publish_state_writer *w, const unsigned char list_sha256[32]) {
    if (w->worker.joinable())
        w->worker.join();
    bool created = w->out != nullptr;
    int ok = created && w->ok;
    char hex[65];
    kvu_sha256_hex(list_sha256, hex);
    /* Not flushed to the disk: the state only spares hashing. After a crash
     * it is the old one (its identities no longer match what changed), the
     * new one, or unreadable (dropped: every file is hashed); never a record
     * that vouches for bytes it did not see, since every record is written
     * whole into a file of its own before the rename. */
    ok = ok && fseek(w->out, long(sizeof header - 1), SEEK_SET) == 0 &&
         fwrite(hex, 1, 64, w->out) == 64 && fflush(w->out) == 0;
    if (!ok && w->error == 0)
        w->error = platform_last_error();
    if (w->out != nullptr && fclose(w->out) != 0 && ok) {
        ok = 0;
        w->error = platform_last_error();
    }
    w->out = nullptr;
    ok = ok && platform_replace_file(w->temporary.c_str(), w->path.c_str(), &w->error);
    if (!ok) {
        char text[200];
        fprintf(stderr, "vellmora-publish: cannot write the state file '%s': %s.\n",
                printable_name(w->path).c_str(), platform_error_text(w->error, text, sizeof text));
        if (created)
            platform_remove_file(w->temporary.c_str());
    }
    return ok;
}
