/*
 * Reading and writing the publisher's state file. One header line, then
 * one line per name:
 *
 *   <sha256 hex> <source: device inode size mtime_ns ctime_ns>
 *                <served: device inode size mtime_ns ctime_ns> <name>
 *
 * all on one line, fields separated by one space, numbers in decimal. The
 * name comes last and runs to the line feed (a published name holds no
 * line feed or carriage return), so names with spaces need no quoting.
 */
#include "tools/publish_state.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "tools/served_list.h"

namespace {

const char header[] = "vellmora-publish-state 1\n";

/* Reads a decimal number (a '-' allowed when negative_ok) ending at a space;
 * advances *p past the space. 0 on anything else or on overflow. */
int take_number(const char **p, int negative_ok, int64_t *value) {
    const char *s = *p;
    int negative = 0;
    if (*s == '-' && negative_ok) {
        negative = 1;
        s++;
    }
    if (*s < '0' || *s > '9')
        return 0;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (uint64_t(INT64_MAX) - uint64_t(*s - '0')) / 10)
            return 0;
        v = v * 10 + uint64_t(*s - '0');
    }
    if (*s != ' ')
        return 0;
    *value = negative ? -int64_t(v) : int64_t(v);
    *p = s + 1;
    return 1;
}

/* device, inode, size, mtime, ctime; size -1 only where unknown_ok. */
int take_identity(const char **p, int unknown_ok, platform_file_identity *id) {
    int64_t device, inode, size, mtime, ctime;
    if (!take_number(p, 0, &device) || !take_number(p, 0, &inode) ||
        !take_number(p, unknown_ok, &size) || !take_number(p, 1, &mtime) ||
        !take_number(p, 1, &ctime) || size < -1)
        return 0;
    id->device = uint64_t(device);
    id->inode = uint64_t(inode);
    id->size = size;
    id->mtime_ns = mtime;
    id->ctime_ns = ctime;
    return 1;
}

/* Parses one record line (line feed removed); 0 when malformed. */
int parse_record(const char *line, std::string &name, publish_state_entry &entry) {
    for (int i = 0; i < 64; i++) {
        char c = line[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return 0;
    }
    if (line[64] != ' ')
        return 0;
    memcpy(entry.sha256_hex, line, 64);
    entry.sha256_hex[64] = '\0';
    const char *p = line + 65;
    if (!take_identity(&p, 0, &entry.source) || !take_identity(&p, 1, &entry.served) ||
        *p == '\0' || strchr(p, '\r') != nullptr)
        return 0;
    name = p;
    return 1;
}

/* Parses the whole file's bytes, held in text, in one pass (each line end
 * is made a NUL while its line is parsed, then put back). */
publish_state_result read_records(std::string &text, size_t record_limit, publish_state &state,
                                  std::string &problem) {
    const size_t header_length = sizeof header - 1;
    if (text.compare(0, header_length, header) != 0) {
        problem = "not a state file of this version";
        return PUBLISH_STATE_BAD;
    }
    if (memchr(text.data(), '\0', text.size()) != nullptr) {
        problem = "a NUL byte";
        return PUBLISH_STATE_BAD;
    }
    std::string name;
    for (size_t start = header_length; start < text.size();) {
        char *line = &text[start];
        char *end = static_cast<char *>(memchr(line, '\n', text.size() - start));
        if (end == nullptr || size_t(end - line) > publish_state_line_limit) {
            problem = "a line too long or unterminated";
            return PUBLISH_STATE_BAD;
        }
        *end = '\0';
        publish_state_entry entry;
        int parsed = parse_record(line, name, entry);
        *end = '\n';
        if (!parsed) {
            problem = "a malformed record";
            return PUBLISH_STATE_BAD;
        }
        if (state.size() >= record_limit) {
            problem = "more records than a list may hold";
            return PUBLISH_STATE_BAD;
        }
        if (!state.emplace(name, entry).second) {
            problem = "a name recorded twice";
            return PUBLISH_STATE_BAD;
        }
        start = size_t(end - text.data()) + 1;
    }
    return PUBLISH_STATE_READ;
}

void append_identity(std::string &out, const platform_file_identity &id) {
    char text[120];
    snprintf(text, sizeof text, " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64,
             id.device, id.inode, id.size, id.mtime_ns, id.ctime_ns);
    out += text;
}

} // namespace
publish_state_result read_publish_state(const std::string &path, size_t record_limit,
                                        publish_state &state, std::string &problem) {
    state.clear();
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
    /* The longest file the record limit allows, so one read takes it all. */
    const uint64_t byte_limit = uint64_t(record_limit) * (publish_state_line_limit + 1) + 64;
    platform_privacy privacy = platform_stream_privacy(in, &error);
    if (privacy != PLATFORM_PRIVACY_PRIVATE) {
        problem = platform_privacy_text(privacy);
        if (privacy == PLATFORM_PRIVACY_UNKNOWN) {
            char text[200];
            problem = problem + ": " + platform_error_text(error, text, sizeof text);
        }
    } else if (size < 0 || uint64_t(size) > byte_limit) {
        problem = "larger than any state of a list";
    } else {
        /* One read of the whole file; one byte more shows a file that grew since. */
        std::string text(size_t(size) + 1, '\0');
        size_t got = fread(&text[0], 1, text.size(), in);
        if (ferror(in) || got > size_t(size)) {
            problem = "a read error, or a file that changed while read";
        } else {
            text.resize(got);
            state.reserve(got / 200);
            result = read_records(text, record_limit, state, problem);
        }
    }
    fclose(in);
    if (result != PUBLISH_STATE_READ)
        state.clear();
    return result;
}

int write_publish_state(const std::string &path, const publish_state &state) {
    std::string temporary = path + ".publish-tmp";
    int error = 0;
    FILE *out = platform_create_private(temporary.c_str(), &error);
    if (out == nullptr && platform_file_exists(temporary.c_str())) {
        platform_remove_file(temporary.c_str()); /* a stale one, or a link: never followed */
        out = platform_create_private(temporary.c_str(), &error);
    }
    /* Built whole in memory and written in one call: about 200 bytes a record. */
    std::string text = header;
    text.reserve(state.size() * 200 + sizeof header);
    for (const auto &record : state) {
        text.append(record.second.sha256_hex, 64);
        append_identity(text, record.second.source);
        append_identity(text, record.second.served);
        text += ' ';
        text += record.first;
        text += '\n';
    }
    int ok = out != nullptr && fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = ok && fflush(out) == 0 && platform_sync_stream(out, &error);
    if (out != nullptr && fclose(out) != 0)
        ok = 0;
    ok = ok && platform_replace_file(temporary.c_str(), path.c_str(), &error) &&
         platform_sync_parent_directory(path.c_str(), &error);
    if (!ok) {
        char text[200];
        fprintf(stderr, "vellmora-publish: cannot write the state file '%s': %s.\n",
                printable_name(path).c_str(),
                platform_error_text(error != 0 ? error : platform_last_error(), text, sizeof text));
        if (out != nullptr)
            platform_remove_file(temporary.c_str());
    }
    return ok;
}
