/*
 * POSIX large blocks: an anonymous mapping of twice the size, trimmed to an
 * aligned block so that the system can back it with one huge page
 * (madvise MADV_HUGEPAGE on Linux; a hint, ignored where not offered).
 */
#include "platform/large_block.h"

#include <cstdint>
#include <sys/mman.h>

void *platform_large_block_new() {
    const size_t size = PLATFORM_LARGE_BLOCK_SIZE;
    char *raw = static_cast<char *>(
        mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw == MAP_FAILED)
        return nullptr;
    uintptr_t at = reinterpret_cast<uintptr_t>(raw);
    char *block = reinterpret_cast<char *>((at + size - 1) / size * size);
    /* Give back the unaligned head and the tail beyond the block. */
    if (block > raw)
        munmap(raw, size_t(block - raw));
    if (block + size < raw + 2 * size)
        munmap(block + size, size_t(raw + 2 * size - (block + size)));
#if defined(MADV_HUGEPAGE)
    (void)madvise(block, size, MADV_HUGEPAGE);
#endif
    return block;
}

void platform_large_block_free(void *block) {
    if (block != nullptr)
        munmap(block, PLATFORM_LARGE_BLOCK_SIZE);
}
