/*
 * Windows time sources. The tick count is GetTickCount64() cut to 32 bits,
 * which is GetTickCount() itself (milliseconds since system start, wrapping
 * after about 49.7 days), moving in steps of the system timer (about 16 ms).
 * The wall clock is the C run time's 64-bit time. Sleep() is not cut short
 * by anything the launcher can receive, so no resumption loop is needed.
 */
#include <windows.h>

#include <ctime>

#include "platform/clock.h"

uint32_t platform_tick_count() {
    return uint32_t(GetTickCount64());
}

int64_t platform_wall_seconds() {
    return int64_t(_time64(nullptr));
}

void platform_sleep_ms(uint32_t ms) {
    /* INFINITE (all bits set) would never return; cap just below it. */
    Sleep(ms == INFINITE ? INFINITE - 1 : DWORD(ms));
}
