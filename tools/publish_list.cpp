/*
 * The update list's text and its compression (see the header).
 *
 * The level, measured on a list of 100,000 records (8.7 MB of text, mostly
 * SHA-256 hex that does not compress): level 1 gives 4.45 MB in 0.30 s,
 * level 6 4.24 MB in 0.94 s, level 9 4.23 MB in 1.32 s. Every player
 * fetches the list once per change, so the best level would save each of
 * them 5% of the list, but it would cost every publication a second per
 * 100,000 files, more than the rest of an incremental publication together.
 */
#include "tools/publish_list.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "manifest/sha256_text.h"

namespace {

const int list_gzip_level = Z_BEST_SPEED;
/* Records per segment: about 1.4 MB of text. The segments are fixed by the
 * record count alone, so the bytes do not depend on the number of threads. */
const size_t segment_records = 16384;
/* The gzip header zlib writes at level 1 on Unix: no name, no time, "fastest"
 * (4), Unix (3). Written by hand so that every system writes the same bytes. */
const unsigned char gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};

/* One segment of the list: its records' text, compressed on its own. */
struct segment {
    size_t begin, end; /* records */
    bool last;         /* ends the deflate stream */
    std::vector<char> text;
    std::vector<unsigned char> out;
    uint32_t crc = 0;
    int ok = 0;
};

/* Writes value in decimal at out; the end. */
char *put_decimal(char *out, uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

/* Makes the segment's text and compresses it as raw deflate: a middle
 * segment ends on a sync flush (byte-aligned, not final), the last one
 * finishes the stream. No match reaches back into another segment. */
void compress_segment(const std::vector<published_file> *files, segment *g) {
    g->text.clear();
    for (size_t i = g->begin; i < g->end; i++) {
        const published_file &f = (*files)[i];
        /* A line is at most 64 + 1 + 20 + 1 + 947 + 1 bytes. */
        size_t at = g->text.size();
        g->text.resize(at + 64 + 1 + 20 + 1 + f.name_length + 1);
        char *p = g->text.data() + at;
        char hex[65];
        kvu_sha256_hex(f.sha256, hex);
        memcpy(p, hex, 64);
        p[64] = ' ';
        p = put_decimal(p + 65, f.size);
        *p++ = ' ';
        memcpy(p, f.name, f.name_length);
        p[f.name_length] = '\n';
        g->text.resize(size_t(p + f.name_length + 1 - g->text.data()));
    }
    g->crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(g->text.data()), g->text.size()));
    z_stream z;
    memset(&z, 0, sizeof z);
    g->ok = 0;
    if (deflateInit2(&z, list_gzip_level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    g->out.resize(deflateBound(&z, uLong(g->text.size())) + 16);
    z.next_in = reinterpret_cast<Bytef *>(g->text.data());
    z.avail_in = uInt(g->text.size());
    z.next_out = g->out.data();
    z.avail_out = uInt(g->out.size());
    int result = deflate(&z, g->last ? Z_FINISH : Z_SYNC_FLUSH);
    g->ok = z.avail_in == 0 && (g->last ? result == Z_STREAM_END : result == Z_OK);
    g->out.resize(g->out.size() - z.avail_out);
    deflateEnd(&z);
}

void put_le32(unsigned char *out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out[i] = (unsigned char)(value >> (8 * i));
}

} // namespace

int write_list_to(FILE *out, const std::vector<published_file> &files, list_written *written) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    uint64_t compressed = 0, text_length = 0;
    uint32_t crc = 0;
    auto emit = [&](const unsigned char *bytes, size_t n) {
        ok = ok && fwrite(bytes, 1, n, out) == n && EVP_DigestUpdate(md, bytes, n) == 1;
        compressed += n;
    };
    emit(gzip_header, sizeof gzip_header);
    size_t segments = std::max<size_t>(1, (files.size() + segment_records - 1) / segment_records);
    size_t threads = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 4));
    threads = std::min(threads, segments);
    std::vector<segment> wave(threads);
    /* A wave compresses one segment per thread; its output is written in order. */
    for (size_t first = 0; ok && first < segments; first += threads) {
        size_t count = std::min(threads, segments - first);
        std::vector<std::thread> helpers;
        for (size_t t = 0; t < count; t++) {
            segment &g = wave[t];
            g.begin = (first + t) * segment_records;
            g.end = std::min(files.size(), g.begin + segment_records);
            g.last = first + t == segments - 1;
            if (t > 0)
                helpers.emplace_back(compress_segment, &files, &g);
        }
        compress_segment(&files, &wave[0]);
        for (std::thread &h : helpers)
            h.join();
        for (size_t t = 0; ok && t < count; t++) {
            const segment &g = wave[t];
            ok = g.ok;
            emit(g.out.data(), g.out.size());
            crc = uint32_t(crc32_combine(crc, g.crc, z_off_t(g.text.size())));
            text_length += g.text.size();
        }
    }
    unsigned char trailer[8];
    put_le32(trailer, crc);
    put_le32(trailer + 4, uint32_t(text_length));
    emit(trailer, sizeof trailer);
    unsigned int digest_length = 0;
    ok = ok && EVP_DigestFinal_ex(md, written->sha256, &digest_length) == 1 &&
         digest_length == KVU_SHA256_SIZE;
    EVP_MD_CTX_free(md);
    written->compressed_length = compressed;
    written->text_length = text_length;
    return ok;
}
