/*
 * Fuzz target: a block index from the server, parsed and then used to plan
 * against an old file, as a launcher would.
 *
 * The record the index must match (file size and SHA-256) is read from the
 * input's own header line when it has one, so the fuzzer reaches past the
 * identity checks into the counts and records; otherwise a fixed record is
 * used. When the parser accepts, the index must be consistent (block size
 * within bounds, block count = ceil(size / block size)), and a plan against
 * a fixed old file (repeated and zero blocks, so weak sums hit) must cover
 * [0, file size) exactly in target order with sources inside the old file.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "support/diag.h"
#include "transfer/block_index.h"
#include "transfer/delta_plan.h"

namespace {

const int64_t OLD_SIZE = 3 * KVU_BLOCK_SIZE_MIN + 100;

std::string old_file_path() {
    static std::string path;
    if (!path.empty())
        return path;
    char name[] = "/tmp/fuzz_block_index_old.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        abort();
    std::string bytes(size_t(OLD_SIZE), '\0');
    for (size_t i = KVU_BLOCK_SIZE_MIN; i < bytes.size(); i++)
        bytes[i] = char(i % 251);
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        abort();
    close(fd);
    path = name;
    atexit([] { unlink(path.c_str()); });
    return path;
}

/* The size and digest the input's header line claims, when it has one. */
void claimed_record(const std::string &input, int64_t *size, std::string *sha) {
    *size = OLD_SIZE;
    *sha = std::string(64, 'a');
    size_t line = input.find('\n');
    if (line == std::string::npos)
        return;
    *size = strtoll(input.c_str() + line + 1, nullptr, 10);
    size_t end = input.find('\n', line + 1);
    if (end != std::string::npos && end >= line + 1 + 64)
        *sha = input.substr(end - 64, 64);
}

void check_plan(const kvu_block_index &index, const kvu_delta_plan &plan) {
    int64_t at = 0, reused = 0, fetched = 0;
    for (int32_t i = 0; i < plan.count; i++) {
        const kvu_delta_segment &s = plan.segments[i];
        if (s.target_offset != at || s.length <= 0)
            abort();
        if (s.source_offset >= 0 && s.source_offset + s.length > OLD_SIZE)
            abort();
        if (s.source_offset < 0 && i > 0 && plan.segments[i - 1].source_offset < 0)
            abort();
        (s.source_offset < 0 ? fetched : reused) += s.length;
        at += s.length;
    }
    if (at != index.file_size || reused != plan.reused_bytes || fetched != plan.fetch_bytes)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    diag_set_mask(0xffff);
    std::string input(reinterpret_cast<const char *>(data), size);
    int64_t file_size = 0;
    std::string sha;
    claimed_record(input, &file_size, &sha);
    kvu_block_index index;
    if (!kvu_block_index_parse(data, size, file_size, sha.c_str(), &index)) {
        if (index.weak != nullptr || index.strong != nullptr || index.block_count != 0)
            abort();
        return 0;
    }
    if (index.block_size < KVU_BLOCK_SIZE_MIN || index.block_size > KVU_BLOCK_SIZE_MAX ||
        index.file_size != file_size ||
        int64_t(index.block_count) != (file_size + index.block_size - 1) / index.block_size)
        abort();
    kvu_delta_plan plan;
    if (kvu_delta_plan_make(&index, old_file_path().c_str(), -1, &plan))
        check_plan(index, plan);
    kvu_delta_plan_free(&plan);
    kvu_block_index_free(&index);
    return 0;
}
