/*
 * Reading and writing the publisher's history file:
 *
 *   vellmora-publish-history 1
 *   by-hash <device> <inode> <mtime_ns> <ctime_ns>     (or "by-hash -": no stamp)
 *   <sha256 hex of a compressed list>                  (newest first, one a line)
 *
 * numbers in decimal, fields separated by one space, every line ending in
 * a line feed.
 */
#include "tools/publish_history.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "manifest/sha256_text.h"
#include "platform/durable_file.h"
#include "platform/file_identity.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "tools/served_list.h"

namespace {

// Turns a publish_history into a small text and back, accepting on reading only what fits the
// format exactly. Reading goes from the opened stream through a size bound and a NUL check to the
// parser, which consumes the text strictly left to right, and a failure at any stage hands back an
// empty history with the reason. Writing builds the whole text in memory, puts it in a temporary
// beside the target, and renames that only once its data is synced. The remaining functions keep
// the in-memory list unique and short, and check the count that bounds it.
const char header[] = "vellmora-publish-history 1\n";
/* The header, the stamp line (four numbers of at most 20 digits) and the
 * lists: anything longer is not a history. */
const size_t byte_limit = 128 + 128 + publish_history_limit * 65;

/* Reads "<n> " or "<n>\n" (a '-' allowed when signed_ok) at *p; advances past the separator. */
int take_number(const char **p, bool signed_ok, char separator, int64_t *value) {
    const char *s = *p;
    bool negative = signed_ok && *s == '-';
    if (negative)
        s++;
    if (*s < '0' || *s > '9')
        return 0;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        // Tested before multiplying, so v never passes INT64_MAX: with v = 922337203685477580 a
        // next digit 7 is accepted and an 8 is refused. Negating the result therefore cannot
        // overflow either.
        if (v > (uint64_t(INT64_MAX) - uint64_t(*s - '0')) / 10)
            return 0;
        v = v * 10 + uint64_t(*s - '0');
    }
    // The caller's value and position change only after this last test, so a refused number leaves
    // both as they were.
    if (*s != separator)
        return 0;
    *value = negative ? -int64_t(v) : int64_t(v);
    *p = s + 1;
    return 1;
}

/* Parses text (NUL-terminated, holding no other NUL) into history. */
int parse_history(const std::string &text, publish_history &history, std::string &problem) {
    if (text.compare(0, sizeof header - 1, header) != 0) {
        problem = "not a history of this version";
        return 0;
    }
    const char *p = text.c_str() + sizeof header - 1;
    int64_t device, inode, mtime, ctime;
    if (strncmp(p, "by-hash -\n", 10) == 0) {
        p += 10;
    } else if (strncmp(p, "by-hash ", 8) == 0 && (p += 8, true) &&
               take_number(&p, false, ' ', &device) && take_number(&p, false, ' ', &inode) &&
               take_number(&p, true, ' ', &mtime) && take_number(&p, true, '\n', &ctime)) {
        history.stamp.device = uint64_t(device);
        history.stamp.inode = uint64_t(inode);
        // The file records no size; 0 only marks the stamp as present, since the writer takes a
        // size of 0 or more to mean there is one.
        history.stamp.size = 0;
        history.stamp.mtime_ns = mtime;
        history.stamp.ctime_ns = ctime;
    } else {
        problem = "a malformed stamp line";
        return 0;
    }
    while (*p != '\0') {
        // strnlen stops at the terminating NUL, so a cut-off last line gives a short string, and
        // the size test then fails before p[64] is looked at.
        std::string list(p, strnlen(p, 64));
        if (list.size() != 64 || p[64] != '\n' || !kvu_is_sha256_hash_text(list.c_str())) {
            problem = "a malformed list line";
            return 0;
        }
        if (history.lists.size() == publish_history_limit) {
            problem = "more lists than a history holds";
            return 0;
        }
        if (std::find(history.lists.begin(), history.lists.end(), list) != history.lists.end()) {
            problem = "a list named twice";
            return 0;
        }
        history.lists.push_back(list);
        p += 65;
    }
    return 1;
}

} // namespace

publish_history_result read_publish_history(const std::string &path, bool private_only,
                                            publish_history &history, std::string &problem) {
    history = publish_history{};
    if (platform_lstat_kind(path.c_str()) == PLATFORM_ENTRY_MISSING)
        return PUBLISH_HISTORY_ABSENT;
    FILE *in = nullptr;
    int64_t size = 0;
    if (platform_open_regular(path.c_str(), &in, &size) != PLATFORM_OPEN_REGULAR) {
        problem = "not a regular file";
        return PUBLISH_HISTORY_BAD;
    }
    // The privacy check is given the open stream, not the path, so it concerns the same file that
    // is read below.
    int ok = 0;
    char why[256];
    const char *not_private =
        private_only ? platform_privacy_problem(in, why, sizeof why) : nullptr;
    if (not_private != nullptr) {
        problem = not_private;
    } else if (size < 0 || uint64_t(size) > byte_limit) {
        problem = "larger than any history";
    } else {
        /* One byte more than the size shows a file that grew since. */
        std::string text(size_t(size) + 1, '\0');
        size_t got = fread(&text[0], 1, text.size(), in);
        if (ferror(in) || got > size_t(size)) {
            problem = "a read error, or a file that changed while read";
        } else {
            // The parser takes the first NUL as the end of the text, so one inside the file would
            // hide whatever follows it.
            text.resize(got);
            if (memchr(text.data(), '\0', text.size()) != nullptr)
                problem = "a NUL byte";
            else
                ok = parse_history(text, history, problem);
        }
    }
    fclose(in);
    // The parser may have filled the stamp and some lists before it met a bad line; none of that
    // may reach the caller.
    if (!ok) {
        history = publish_history{};
        return PUBLISH_HISTORY_BAD;
    }
    return PUBLISH_HISTORY_READ;
}

int write_publish_history(const std::string &path, const publish_history &history) {
    std::string text = header;
    char line[128];
    // The longest stamp line is 8 + 4 * 20 + 3 + 1 = 92 characters, so it fits in line.
    if (history.stamp.size >= 0)
        snprintf(line, sizeof line, "by-hash %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 "\n",
                 history.stamp.device, history.stamp.inode, history.stamp.mtime_ns,
                 history.stamp.ctime_ns);
    else
        snprintf(line, sizeof line, "by-hash -\n");
    text += line;
    for (const std::string &list : history.lists)
        text += list + "\n";
    std::string temporary = path + ".publish-tmp";
    int error = 0;
    FILE *out = platform_create_private(temporary.c_str(), &error);
    if (out == nullptr && platform_lstat_kind(temporary.c_str()) != PLATFORM_ENTRY_MISSING) {
        platform_remove_file(temporary.c_str()); /* a stale one, or a link: never followed */
        out = platform_create_private(temporary.c_str(), &error);
    }
    // Order matters from here: data synced, stream closed, file renamed, then the parent directory
    // synced so that the rename itself lasts. Each step runs only if those before it succeeded,
    // except the close, which must happen whenever the stream was opened.
    int ok = out != nullptr && fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = ok && platform_sync_stream(out, &error);
    if (out != nullptr && fclose(out) != 0)
        ok = 0;
    ok = ok && platform_replace_file(temporary.c_str(), path.c_str(), &error) &&
         platform_sync_parent_directory(path.c_str(), &error);
    if (!ok) {
        char reason[200];
        fprintf(
            stderr, "vellmora-publish: cannot write the history file '%s': %s.\n",
            printable_name(path).c_str(),
            platform_error_text(error != 0 ? error : platform_last_error(), reason, sizeof reason));
        // Without a stream this call created no temporary, so whatever holds that name is left
        // alone.
        if (out != nullptr)
            platform_remove_file(temporary.c_str());
    }
    return ok;
}

// With lists A, B, C and keep 2, remembering B gives A, C, then B, A, C, then B, A. The erase
// comes first so that a repeated list moves to the front, as the reader refuses a history naming
// one twice.
void remember_list(publish_history &history, const std::string &list, size_t keep) {
    auto found = std::find(history.lists.begin(), history.lists.end(), list);
    if (found != history.lists.end())
        history.lists.erase(found);
    history.lists.insert(history.lists.begin(), list);
    if (history.lists.size() > keep)
        history.lists.resize(keep);
}

int parse_keep_count(const char *text, size_t *keep) {
    size_t n = 0;
    const char *p = text;
    // Stopping once n passes the limit keeps it from overflowing however long the text is: n is at
    // most 100 before a step, so at most 1009 after it.
    for (; *p >= '0' && *p <= '9' && n <= publish_history_limit; p++)
        n = n * 10 + size_t(*p - '0');
    // Refuses empty text, signs, spaces and trailing characters; leading zeros pass, so "007" is
    // 7.
    if (p == text || *p != '\0' || n < 1 || n > publish_history_limit) {
        fprintf(stderr, "vellmora-publish: --keep takes a number from 1 to %zu, not '%s'.\n",
                publish_history_limit, printable_name(text).c_str());
        return 0;
    }
    *keep = n;
    return 1;
}
