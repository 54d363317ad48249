/*
 * The update list's bytes as vellmora-publish writes them
 * (tools/publish_list.h), tested on records made here: a list of many
 * segments inflates, as one gzip member, to exactly the record lines in
 * order with the CRC and length gzip checks; a list of one segment is byte
 * for byte zlib's own gzip output; the digest and lengths given for the
 * signed statement are those of the bytes written.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tools/publish_list.h"

namespace {

/* count records with names in 1,000 folders, digests and sizes from their index. */
struct made_files {
    std::vector<std::string> names;
    std::vector<published_file> files;
    std::string text; /* the list's expected text */
    explicit made_files(size_t count) {
        names.reserve(count);
        for (size_t i = 0; i < count; i++) {
            char name[64];
            snprintf(name, sizeof name, "d%03zu/f%07zu.pak", i % 1000, i);
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (size_t i = 0; i < count; i++) {
            published_file f = {};
            f.name = names[i].c_str();
            f.name_length = uint32_t(names[i].size());
            for (size_t b = 0; b < sizeof f.sha256; b++)
                f.sha256[b] = (unsigned char)(i * 31 + b * 7);
            f.size = i * 977 % 5000000;
            files.push_back(f);
            char hex[65];
            for (size_t b = 0; b < 32; b++)
                snprintf(hex + 2 * b, 3, "%02x", f.sha256[b]);
            text += std::string(hex) + " " + std::to_string(f.size) + " " + names[i] + "\n";
        }
    }
};

/* The list written for files, and what write_list_to said of it. */
std::string written_list(const std::vector<published_file> &files, list_written *written) {
    temp_dir dir;
    std::string path = dir.file("list.gz");
    FILE *out = fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(write_list_to(out, files, written), 1);
    EXPECT_EQ(fclose(out), 0);
    return read_file(path);
}

/* The text of one gzip member, checked by zlib (CRC, length); "" on any fault
 * or when anything follows the member. */
std::string gunzip(const std::string &bytes) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 31) != Z_OK)
        return "";
    std::string out;
    std::vector<unsigned char> block(1 << 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    int result;
    do {
        z.next_out = block.data();
        z.avail_out = uInt(block.size());
        result = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char *>(block.data()), block.size() - z.avail_out);
    } while (result == Z_OK);
    bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? out : "";
}

std::string sha256_of(const std::string &bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), length);
}

TEST(PublishList, ManySegmentsInflateToTheRecordLinesWithTheStatedDigestAndLengths) {
    /* 40,000 records: three segments of 16,384 and the rest, more than one wave. */
    for (size_t count : {size_t(0), size_t(3), size_t(16384), size_t(40000)}) {
        SCOPED_TRACE(count);
        made_files m(count);
        list_written w;
        std::string bytes = written_list(m.files, &w);
        EXPECT_EQ(gunzip(bytes), m.text);
        EXPECT_EQ(w.text_length, m.text.size());
        EXPECT_EQ(w.compressed_length, bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(w.sha256), 32), sha256_of(bytes));
        /* Same records, same bytes. */
        list_written again;
        EXPECT_EQ(written_list(m.files, &again), bytes);
    }
}

TEST(PublishList, OneSegmentIsWhatZlibsOwnGzipWriterGives) {
    made_files m(1000);
    list_written w;
    std::string bytes = written_list(m.files, &w);
    z_stream z;
    memset(&z, 0, sizeof z);
    ASSERT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    /* zlib names the system it was built for in the header (10 on Windows);
     * the list always says Unix (3), so the same text gives the same bytes. */
    gz_header header;
    memset(&header, 0, sizeof header);
    header.os = 3;
    ASSERT_EQ(deflateSetHeader(&z, &header), Z_OK);
    std::vector<unsigned char> out(deflateBound(&z, uLong(m.text.size())) + 64);
    z.next_in = reinterpret_cast<Bytef *>(&m.text[0]);
    z.avail_in = uInt(m.text.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    std::string zlib_bytes(reinterpret_cast<char *>(out.data()), out.size() - z.avail_out);
    deflateEnd(&z);
    EXPECT_EQ(bytes, zlib_bytes);
}

} // namespace
