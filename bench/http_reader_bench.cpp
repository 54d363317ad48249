/*
 * Throughput of the HTTP reader on the download path: one response head and
 * a Content-Length body fed in 8192-byte blocks, as the downloader delivers
 * them, and of the socket data queue moving bytes through its block pool.
 * Reports bytes per second; the body callback only touches each portion's
 * first and last byte, so what is measured is the reader's own cost.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/http_data_processor.h"
#include "net/socket_data_queue.h"

namespace {

typedef qerl_http_data_processor_oline processor;

int32_t on_data(processor *, void *u, const char *bytes, int32_t count) {
    *static_cast<uint64_t *>(u) += uint64_t(count) + uint8_t(bytes[0]) + uint8_t(bytes[count - 1]);
    return 1;
}
int32_t on_ok(processor *, void *) {
    return 1;
}

void BM_ReaderContentLengthBody(benchmark::State &state) {
    const int64_t body = state.range(0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::vector<char> block(8192, 'x');
    for (auto _ : state) {
        processor p;
        uint64_t sum = 0;
        p.user_data = &sum;
        p.callback_message_received = on_ok;
        p.callback_message_complete = on_ok;
        p.callback_content_data_received = on_data;
        p.start_http_GET("bench", "/file");
        char sink[512];
        while (p.read_tx_data(sink, sizeof sink) > 0) {
        }
        p.process_received_data(head.data(), int32_t(head.size()));
        for (int64_t left = body; left > 0; left -= int64_t(block.size())) {
            int32_t n = int32_t(left < int64_t(block.size()) ? left : int64_t(block.size()));
            p.process_received_data(block.data(), n);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * body);
}
BENCHMARK(BM_ReaderContentLengthBody)->Arg(64 << 20);

void BM_QueueWriteRead(benchmark::State &state) {
    std::vector<char> in(8192, 'q'), out(8192);
    qerl_socket_data_queue q(-1);
    for (auto _ : state) {
        q.write_block(in.data(), int32_t(in.size()));
        benchmark::DoNotOptimize(q.read_block(out.data(), int32_t(out.size())));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(in.size()));
}
BENCHMARK(BM_QueueWriteRead);

} // namespace

BENCHMARK_MAIN();
