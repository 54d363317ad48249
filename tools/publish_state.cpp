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
#include <vector>

#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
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

publish_state_result read_records(FILE *in, size_t record_limit, publish_state &state,
                                  std::string &problem) {
    std::vector<char> line(publish_state_line_limit + 2);
    if (fgets(line.data(), int(line.size()), in) == nullptr || strcmp(line.data(), header) != 0) {
        problem = "not a state file of this version";
        return PUBLISH_STATE_BAD;
    }
    while (fgets(line.data(), int(line.size()), in) != nullptr) {
        size_t length = strlen(line.data());
        if (length == 0 || line[length - 1] != '\n') {
            problem = "a line too long, unterminated or holding a NUL";
            return PUBLISH_STATE_BAD;
        }
        line[length - 1] = '\0';
        if (strlen(line.data()) != length - 1) {
            problem = "a NUL byte";
            return PUBLISH_STATE_BAD;
        }
        std::string name;
        publish_state_entry entry;
        if (!parse_record(line.data(), name, entry)) {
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
    }
    if (ferror(in)) {
        problem = "a read error";
        return PUBLISH_STATE_BAD;
    }
    return PUBLISH_STATE_READ;
}

void write_identity(FILE *out, const platform_file_identity &id) {
    fprintf(out, " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64, id.device, id.inode,
            id.size, id.mtime_ns, id.ctime_ns);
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
    if (!platform_stream_is_private(in))
        problem = "not owned by this user, or writable by others";
    else
        result = read_records(in, record_limit, state, problem);
    fclose(in);
    if (result != PUBLISH_STATE_READ)
        state.clear();
    return result;
}

int write_publish_state(const std::string &path, const publish_state &state) {
    std::string temporary = path + ".publish-tmp";
    int error = 0;
    FILE *out = platform_create_exclusive(temporary.c_str(), 0600, &error);
    if (out == nullptr && platform_file_exists(temporary.c_str())) {
        platform_remove_file(temporary.c_str()); /* a stale one, or a link: never followed */
        out = platform_create_exclusive(temporary.c_str(), 0600, &error);
    }
    int ok = out != nullptr && fputs(header, out) >= 0;
    for (auto it = state.begin(); ok && it != state.end(); ++it) {
        fputs(it->second.sha256_hex, out);
        write_identity(out, it->second.source);
        write_identity(out, it->second.served);
        ok = fprintf(out, " %s\n", it->first.c_str()) > 0;
    }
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
