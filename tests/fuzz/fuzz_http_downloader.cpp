/*
 * Fuzz target: the downloader's outcome logic. Server bytes go through the
 * processor into the downloader's own callbacks, as download() wires them,
 * without a socket.
 *
 * Input layout: byte 0 chooses the mode (bit 0 file mode, bit 1 the data
 * callback refuses, bit 2 a progress callback is set, bits 3-4 the body bound:
 * none, 0, 100 or 5000 bytes), byte 1 the size of the pieces the rest is fed
 * in (0: one block). After every feed the byte accounting must hold:
 *   - callback mode: the bytes handed to the data callback equal
 *     bytes_received, and so do the progress counts;
 *   - no body bound is ever passed, in what is counted or what is written;
 *   - file mode: the file holds exactly bytes_received bytes once the
 *     response is complete.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "http/http_data_processor.h"
#include "http/http_downloader.h"
#include "support/diag.h"

namespace {

struct watch {
    int64_t handed = 0;         /* bytes the data callback saw */
    int64_t last_progress = -1; /* last running count the progress callback heard */
    int32_t refuse = 0;
};

int32_t on_data(void *user, const char *bytes, int32_t count) {
    watch *w = static_cast<watch *>(user);
    if (count <= 0 || bytes == nullptr)
        abort();
    w->handed += count;
    return w->refuse ? 0 : 1;
}

int32_t on_progress(void *user, int32_t received, int32_t) {
    static_cast<watch *>(user)->last_progress = received;
    return 0;
}

/* A private file for file mode, made once per process. */
const char *scratch_file() {
    static char name[] = "/tmp/vellmora-fuzz-download-XXXXXX";
    static int made = 0;
    if (!made) {
        int fd = mkstemp(name);
        if (fd < 0)
            abort();
        close(fd);
        made = 1;
    }
    return name;
}

long file_size(const char *name) {
    FILE *f = fopen(name, "rb");
    if (f == nullptr)
        return -1;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    diag_set_mask(0x1ff);
    const int64_t bounds[] = {-1, 0, 100, 5000};
    int file_mode = data[0] & 1;
    watch w;
    w.refuse = (data[0] >> 1) & 1;
    int with_progress = (data[0] >> 2) & 1;
    int64_t bound = bounds[(data[0] >> 3) & 3];
    size_t piece = data[1] == 0 ? size : data[1];
    data += 2;
    size -= 2;

    qerl_http_downloader d;
    d.max_body_bytes = bound;
    if (file_mode) {
        d.destination_file_name.append(scratch_file());
        remove(scratch_file());
    } else {
        d.data_callback = on_data;
    }
    if (with_progress)
        d.progress_callback = on_progress;
    d.user_data = &w;

    qerl_http_data_processor_oline p;
    p.user_data = &d;
    p.callback_close_connection = qerl_http_downloader::callback_close_connection;
    p.callback_message_received = qerl_http_downloader::callback_message_received;
    p.callback_message_complete = qerl_http_downloader::callback_message_complete;
    p.callback_content_data_received = qerl_http_downloader::callback_content_data_received;
    p.callback_content_body_get_tx_data = qerl_http_downloader::callback_content_body_get_tx_data;
    p.must_close = 1;
    if (!p.start_http_GET("host", "/f"))
        abort();
    char sink[8192];
    while (p.read_tx_data(sink, sizeof sink) > 0) {
    }

    for (size_t at = 0; at < size;) {
        size_t n = size - at < piece ? size - at : piece;
        int32_t r = p.process_received_data(reinterpret_cast<const char *>(data) + at, int32_t(n));
        if (!file_mode && w.handed != d.bytes_received)
            abort();
        if (bound >= 0 && d.bytes_received > bound)
            abort();
        if (with_progress && d.bytes_received > 0 && w.last_progress != d.bytes_received)
            abort();
        if (r != 1)
            break;
        at += n;
    }
    if (file_mode && d.message_accepted == 2 && d.output_file == nullptr &&
        file_size(scratch_file()) != long(d.bytes_received))
        abort();
    if (file_mode && bound >= 0 && file_size(scratch_file()) > bound)
        abort();
    return 0;
}
