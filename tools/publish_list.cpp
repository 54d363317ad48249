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

#include <cstring>

#include "manifest/sha256_text.h"

namespace {

const int list_gzip_level = Z_BEST_SPEED;
/* Text made before each deflate call; compressed output written per block. */
const size_t text_block = size_t(1) << 20;
const size_t out_block = size_t(1) << 18;

/* A gzip member being written to out, its compressed bytes hashed. */
struct list_stream {
    z_stream z;
    FILE *out;
    EVP_MD_CTX *md;
    std::vector<unsigned char> buffer;
    uint64_t compressed = 0;
};

/* Feeds length bytes of text (Z_FINISH: the last); 0 on a failure. */
int feed(list_stream &s, const char *text, size_t length, int flush) {
    s.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text));
    s.z.avail_in = uInt(length);
    for (;;) {
        s.z.next_out = s.buffer.data();
        s.z.avail_out = uInt(s.buffer.size());
        int result = deflate(&s.z, flush);
        if (result == Z_STREAM_ERROR)
            return 0;
        size_t produced = s.buffer.size() - s.z.avail_out;
        if (fwrite(s.buffer.data(), 1, produced, s.out) != produced ||
            EVP_DigestUpdate(s.md, s.buffer.data(), produced) != 1)
            return 0;
        s.compressed += produced;
        if (flush == Z_FINISH ? result == Z_STREAM_END : s.z.avail_out != 0)
            return 1;
    }
}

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

} // namespace

int write_list_to(FILE *out, const std::vector<published_file> &files, list_written *written) {
    list_stream s;
    memset(&s.z, 0, sizeof s.z);
    s.out = out;
    s.md = EVP_MD_CTX_new();
    s.buffer.resize(out_block);
    if (s.md == nullptr || EVP_DigestInit_ex(s.md, EVP_sha256(), nullptr) != 1 ||
        deflateInit2(&s.z, list_gzip_level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        EVP_MD_CTX_free(s.md);
        return 0;
    }
    /* A line is at most 64 + 1 + 20 + 1 + 947 + 1 bytes: room for one more is left. */
    std::vector<char> text(text_block + 2048);
    size_t used = 0;
    uint64_t text_length = 0;
    int ok = 1;
    for (size_t i = 0; ok && i < files.size(); i++) {
        const published_file &f = files[i];
        char *p = text.data() + used;
        char hex[65];
        kvu_sha256_hex(f.sha256, hex);
        memcpy(p, hex, 64);
        p[64] = ' ';
        p = put_decimal(p + 65, f.size);
        *p++ = ' ';
        memcpy(p, f.name, f.name_length);
        p[f.name_length] = '\n';
        used = size_t(p + f.name_length + 1 - text.data());
        if (used >= text_block) {
            ok = feed(s, text.data(), used, Z_NO_FLUSH);
            text_length += used;
            used = 0;
        }
    }
    ok = ok && feed(s, text.data(), used, Z_FINISH);
    text_length += used;
    unsigned int digest_length = 0;
    ok = ok && EVP_DigestFinal_ex(s.md, written->sha256, &digest_length) == 1 &&
         digest_length == KVU_SHA256_SIZE;
    deflateEnd(&s.z);
    EVP_MD_CTX_free(s.md);
    written->compressed_length = s.compressed;
    written->text_length = text_length;
    return ok;
}
