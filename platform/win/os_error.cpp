/*
 * System errors on Windows: the code is GetLastError()'s, the text the
 * system's own message for it, cut to one line and followed by the number
 * so that a translated message can still be looked up.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/os_error.h"

int platform_last_error() {
    return int(GetLastError());
}

const char *platform_error_text(int os_error, char *buffer, size_t size) {
    if (size == 0)
        return buffer;
    char text[512];
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(os_error),
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    /* System texts end in ".\r\n"; a diagnostic is one line. */
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        length--;
    if (length == 0)
        snprintf(buffer, size, "error (%d)", os_error);
    else
        snprintf(buffer, size, "%.*s (%d)", int(length), text, os_error);
    return buffer;
}
