/*
 * Windows large blocks: plain committed memory. Large pages need a privilege
 * that a game's users do not hold, so none is asked for.
 */
#include <windows.h>

#include "platform/large_block.h"

void *platform_large_block_new() {
    return VirtualAlloc(nullptr, PLATFORM_LARGE_BLOCK_SIZE, MEM_RESERVE | MEM_COMMIT,
                        PAGE_READWRITE);
}

void platform_large_block_free(void *block) {
    if (block != nullptr)
        VirtualFree(block, 0, MEM_RELEASE);
}
