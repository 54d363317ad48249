/*
 * System errors on Windows: the code is GetLastError()'s, the text the
 * system's own message for it (FormatMessageW, in the user's language,
 * converted to UTF-8), cut to one line and followed by the number so that
 * a translated message can still be looked up.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os_error.h"
#include "platform/win/wide_name.h"

enum { MESSAGE_UNITS = 512 };

int platform_last_error() {
    return int(GetLastError());
}

int platform_error_is_in_use(int os_error) {
    return os_error == int(ERROR_SHARING_VIOLATION) || os_error == int(ERROR_LOCK_VIOLATION) ? 1
                                                                                             : 0;
}

/* Bytes of text that fit in room without cutting a UTF-8 sequence. */
static size_t whole_characters(const std::string &text, size_t room) {
    if (text.size() <= room)
        return text.size();
    size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--; /* text[n] continues a sequence: cut before its lead byte */
    return n;
}

const char *platform_error_text(int os_error, char *buffer, size_t size) {
    if (size == 0)
        return buffer;
    wchar_t text[MESSAGE_UNITS];
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(os_error),
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, MESSAGE_UNITS, nullptr);
    /* System texts end in ".\r\n"; a diagnostic is one line. */
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' ||
                          text[length - 1] == L' ' || text[length - 1] == L'.'))
        length--;
    std::string message = platform_utf8_text(text, int(length));
    /* A message of several lines is joined into one. */
    for (char &c : message)
        if (c == '\r' || c == '\n')
            c = ' ';
    char number[24];
    snprintf(number, sizeof number, "(%d)", os_error);
    if (message.empty()) {
        snprintf(buffer, size, "error %s", number);
        return buffer;
    }
    size_t tail = strlen(number) + 1; /* the blank and the number */
    size_t room = size - 1 > tail ? size - 1 - tail : 0;
    snprintf(buffer, size, "%.*s %s", int(whole_characters(message, room)), message.c_str(),
             number);
    return buffer;
}
