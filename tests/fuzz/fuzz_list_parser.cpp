/*
 * Fuzz target: the update list as the fetch takes it, block by block through
 * download_data_callback, with lowered bounds.
 *
 * Input layout: byte 0 chooses the form (bit 0: the rest is the list text,
 * compressed here with a gzip wrapper; clear: the rest is fed as the body
 * itself, for the inflate failure paths), bit 1 cuts the compressed body
 * short by a quarter; byte 1 the block size (0: 8192, the downloader's).
 * After every block: the record list and record_count agree, no bound is
 * passed, and every record has a name; after a refused block the list is
 * empty.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <zlib.h>

#include "support/diag.h"
#include "manifest/file_manifest.h"
#include "updater/remote_manifest_fetch.h"

namespace {

std::string gzip(const uint8_t *data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        abort();
    std::string out(deflateBound(&z, uLong(size)) + 64, '\0');
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = uInt(size);
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void check(const http_fetch_remote_manifest_data &f) {
    int32_t n = 0;
    for (const kvu_file_manifest_entry *e = f.records; e != nullptr; e = e->next, n++)
        if (e->file_name == nullptr)
            abort();
    if (n != f.record_count || n > f.max_records)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    diag_set_mask(0x1ff);
    int compress = data[0] & 1;
    int cut = (data[0] >> 1) & 1;
    size_t block = data[1] == 0 ? 8192 : data[1];
    std::string body = compress ? gzip(data + 2, size - 2)
                                : std::string(reinterpret_cast<const char *>(data + 2), size - 2);
    if (cut)
        body.resize(body.size() - body.size() / 4);

    http_fetch_remote_manifest_data f;
    f.max_records = 64;
    f.max_inflated_bytes = 64 * 1024;
    if (inflateInit2(&f.stream, 47) != Z_OK)
        return 0;
    for (size_t at = 0; at < body.size(); at += block) {
        size_t n = body.size() - at < block ? body.size() - at : block;
        int32_t r = http_fetch_remote_manifest_data::download_data_callback(&f, body.data() + at,
                                                                            int32_t(n));
        check(f);
        if (r == 0) {
            if (f.records != nullptr || f.record_count != 0)
                abort();
            break;
        }
    }
    inflateEnd(&f.stream);
    return 0;
}
