/*
 * The list is inflated in blocks and cut at line feeds as it streams, so
 * memory holds one block and one line, plus the records themselves.
 */
#include "tools/served_list.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "manifest/file_manifest.h"
#include "support/escaped_text.h"

namespace {

/* A list line is at most "<64 hex> <10 digits> <947-byte name>". */
const size_t line_limit = 1023;
// The inflating reader uses one input and one output buffer of this size; the digest-only reader,
// which keeps no text, reads four times as much at once.
const size_t block_size = 65536;

// What must survive from one inflated block to the next: line holds the start of a line whose feed
// has not arrived yet, and line_number counts finished lines only. sink, user and problem have no
// defaults and must be set before the first split.
struct line_splitter {
    std::string line;
    uint64_t line_number = 0;
    uint64_t records = 0;
    served_record_sink sink;
    void *user;
    std::string *problem;
};

/* Parses one complete line; 0 and a problem when it is not a record line. */
int take_line(line_splitter &s) {
    s.line_number++;
    // Takes one carriage return off, so a list with CRLF line ends parses too. The length check in
    // split has already counted that byte.
    if (!s.line.empty() && s.line.back() == '\r')
        s.line.pop_back();
    kvu_file_manifest_entry *record = nullptr;
    // The parser gets a C string and would see nothing after a NUL, so a line holding one is
    // refused before it gets there.
    if (s.line.find('\0') != std::string::npos ||
        !parse_manifest_line(s.line.c_str(), "update list", &record)) {
        *s.problem = "line " + std::to_string(s.line_number) + " is not a record";
        return 0;
    }
    // A line can parse without giving a record, and such a line does not count here. The test
    // comes before the increment: exactly served_list_record_limit records pass and the next one
    // fails.
    if (record != nullptr && s.records >= served_list_record_limit) {
        kvu_free_manifest_entry(record);
        *s.problem = "the list holds more records than a launcher takes";
        return 0;
    }
    int ok = 1;
    if (record != nullptr) {
        s.records++;
        // The record is freed right after this call, so a sink must copy whatever it wants to
        // keep.
        ok = s.sink(s.user, *record);
        kvu_free_manifest_entry(record);
        if (!ok)
            *s.problem = "stopped by the reader";
    }
    s.line.clear();
    return ok;
}

// Cuts a block into lines, which may span calls: "ab" then "c\nd" hands "abc" to take_line and
// leaves "d" waiting in s.line.
int split(line_splitter &s, const unsigned char *bytes, size_t length) {
    const char *p = reinterpret_cast<const char *>(bytes), *end = p + length;
    while (p < end) {
        const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        size_t piece = size_t((feed == nullptr ? end : feed) - p);
        // Checked before the append, so text without any line feed cannot grow the line past the
        // limit: with 1000 bytes held, 23 more fit and 24 are refused. The unfinished line is not
        // counted yet, hence the + 1.
        if (s.line.size() + piece > line_limit) {
            *s.problem = "line " + std::to_string(s.line_number + 1) + " is longer than 1023 bytes";
            return 0;
        }
        s.line.append(p, piece);
        if (feed == nullptr)
            break;
        if (!take_line(s))
            return 0;
        p = feed + 1;
    }
    return 1;
}

int collect_record(void *user, const kvu_file_manifest_entry &record) {
    static_cast<std::vector<served_record> *>(user)->push_back(
        served_record{record.file_name, record.hash, record.size});
    return 1;
}

/* Inflates in into the splitter, hashing the compressed bytes. */
int inflate_list(FILE *in, line_splitter &s, EVP_MD_CTX *md) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 32) != Z_OK) { /* gzip or zlib header */
        *s.problem = "cannot start the decompression";
        return 0;
    }
    std::vector<unsigned char> input(block_size), output(block_size);
    // Total over all blocks, so the limit holds for the whole text and not just for one buffer.
    uint64_t expanded = 0;
    int result = Z_OK, ok = 1;
    while (ok && result != Z_STREAM_END) {
        size_t n = fread(input.data(), 1, input.size(), in);
        if (n == 0) {
            *s.problem = ferror(in) ? "cannot read the list" : "the list is cut short";
            ok = 0;
            break;
        }
        // The whole block is hashed, including bytes in it past the stream's end, so the loop
        // after the inflation only has to add blocks not read yet.
        EVP_DigestUpdate(md, input.data(), n);
        z.next_in = input.data();
        z.avail_in = uInt(n);
        // One input block can inflate to many output blocks; the output buffer is emptied into
        // split and reused until the input is used up.
        while (ok && z.avail_in > 0 && result != Z_STREAM_END) {
            z.next_out = output.data();
            z.avail_out = uInt(output.size());
            result = inflate(&z, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                *s.problem = "the list is not valid gzip data";
                ok = 0;
                break;
            }
            // The limit is tested before the text is split, so a small file that expands
            // enormously is stopped at most one output block beyond it.
            size_t produced = output.size() - z.avail_out;
            expanded += produced;
            if (expanded > served_list_text_limit) {
                *s.problem = "the list expands beyond what a launcher takes";
                ok = 0;
            } else
                ok = split(s, output.data(), produced);
        }
    }
    /* Bytes after the gzip member still count for the digest. */
    size_t n;
    while (ok && (n = fread(input.data(), 1, input.size(), in)) > 0)
        EVP_DigestUpdate(md, input.data(), n);
    // Failures above clear ok and leave the loops instead of returning, so that this call releases
    // the zlib state on every path.
    inflateEnd(&z);
    if (ok && !s.line.empty()) {
        *s.problem = "the last line has no line end";
        ok = 0;
    }
    return ok;
}

} // namespace

served_list_result read_served_list(const std::string &path, std::vector<served_record> &records,
                                    unsigned char digest[32], std::string &problem) {
    records.clear();
    served_list_result result =
        read_served_list_each(path, collect_record, &records, digest, problem);
    // A failure midway has already collected some records; they are dropped so that a caller never
    // takes part of a list for the whole.
    if (result != SERVED_LIST_READ)
        records.clear();
    return result;
}

// The sink runs while the list is still being read, so it may have received records when the
// result turns out to be SERVED_LIST_BAD. Its caller must hold back any lasting effect until
// SERVED_LIST_READ.
served_list_result read_served_list_each(const std::string &path, served_record_sink sink,
                                         void *user, unsigned char digest[32],
                                         std::string &problem) {
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    platform_open_result opened = platform_open_regular(path.c_str(), &in, &size, &error);
    if (opened == PLATFORM_OPEN_NOT_REGULAR) {
        problem = "not a regular file (a link or special file)";
        return SERVED_LIST_BAD;
    }
    if (opened == PLATFORM_OPEN_FAILED) {
        // Only a path with nothing there counts as absent, and problem is then left alone. A file
        // that exists but cannot be opened is bad.
        if (!platform_file_exists(path.c_str()))
            return SERVED_LIST_ABSENT;
        char text[200];
        problem = std::string("cannot open: ") + platform_error_text(error, text, sizeof text);
        return SERVED_LIST_BAD;
    }
    if (size > served_list_compressed_limit) {
        fclose(in);
        problem = "larger than a launcher takes";
        return SERVED_LIST_BAD;
    }
    line_splitter s;
    s.sink = sink;
    s.user = user;
    s.problem = &problem;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned int length = 0;
    // Each step runs only if those before it succeeded. The digest is written last, so it means
    // something only with SERVED_LIST_READ.
    int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
             inflate_list(in, s, md) && EVP_DigestFinal_ex(md, digest, &length) == 1 &&
             length == 32;
    EVP_MD_CTX_free(md);
    fclose(in);
    if (!ok && problem.empty())
        problem = "cannot hash the list";
    return ok ? SERVED_LIST_READ : SERVED_LIST_BAD;
}

// Hashes the file as stored, giving the same digest as the full reader without inflating or
// parsing. Success therefore does not show that the content is a valid list.
served_list_result served_list_digest(const std::string &path, unsigned char digest[32],
                                      std::string &problem) {
    FILE *in = nullptr;
    int64_t size = 0;
    int error = 0;
    platform_open_result opened = platform_open_regular(path.c_str(), &in, &size, &error);
    if (opened != PLATFORM_OPEN_REGULAR) {
        problem = "not a regular file, or cannot be opened";
        return opened == PLATFORM_OPEN_FAILED && !platform_file_exists(path.c_str())
                   ? SERVED_LIST_ABSENT
                   : SERVED_LIST_BAD;
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = size <= served_list_compressed_limit && md != nullptr &&
             EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> block(block_size * 4);
    size_t n;
    int64_t total = 0;
    while (ok && (n = fread(block.data(), 1, block.size(), in)) > 0) {
        total += int64_t(n);
        // Counts the bytes really read as well, since the file can grow after its size was taken
        // at opening.
        ok = total <= served_list_compressed_limit && EVP_DigestUpdate(md, block.data(), n) == 1;
    }
    unsigned int length = 0;
    // fread gives 0 both at the end and on an error; without ferror a partly read file would get a
    // digest.
    ok = ok && !ferror(in) && EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(md);
    fclose(in);
    if (!ok)
        problem = "cannot be read within a launcher's bounds";
    return ok ? SERVED_LIST_READ : SERVED_LIST_BAD;
}

// Makes a name fit for a one-line message: byte 0x07 becomes \x07. A backslash passes unchanged,
// so the result is for reading and cannot be turned back into the name.
std::string printable_name(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        /* A printable UTF-8 character is shown whole; a byte of anything
         * else from 0x80 up (a code page name, a C1 control) as \xNN. */
        int32_t character = c >= 0x80 ? escaped_text_printable_length(name.c_str() + i) : 0;
        if (character > 0) {
            out.append(name, i, size_t(character));
            i += size_t(character);
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
        i++;
    }
    return out;
}

const char *served_name_problem(const std::string &name) {
    if (name.empty())
        return "an empty name";
    if (name[0] == '/' || name[0] == '\\')
        return "a name that starts with a separator";
    if (name.find(':') != std::string::npos)
        return "a ':' in the name";
    if (name.find('\0') != std::string::npos)
        return "a NUL byte in the name";
    size_t start = 0;
    // Looks at each component between separators of either kind. "a/.." gives "a", then ".." and
    // is refused, while "a..b" and "..." pass, as only a whole component counts. After the last
    // one, start is size + 1, which ends the loop.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return "a \"..\" component in the name";
        start = end + 1;
    }
    return nullptr;
}
