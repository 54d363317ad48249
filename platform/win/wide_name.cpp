/*
 * UTF-8 <-> UTF-16 at the Windows boundary (see wide_name.h).
 */
#include <windows.h>

#include "platform/win/wide_name.h"

enum {
    /* Past this many UTF-16 units a full path takes the \\?\ form. The plain
     * form allows MAX_PATH (260) with the terminator, and a directory 12
     * fewer (room for an 8.3 name inside it). */
    PLAIN_PATH_MAX = MAX_PATH - 12,
    /* The longest path the system accepts in the \\?\ form. */
    LONG_PATH_MAX = 32767,
};

static bool convert(UINT code_page, DWORD flags, const char *text, std::wstring *out) {
    int units = MultiByteToWideChar(code_page, flags, text, -1, nullptr, 0);
    if (units <= 0)
        return false;
    out->assign(size_t(units), L'\0');
    if (MultiByteToWideChar(code_page, flags, text, -1, &(*out)[0], units) != units)
        return false;
    out->resize(size_t(units - 1)); /* the converted terminator */
    return true;
}

bool platform_wide_text(const char *text, std::wstring *out) {
    out->clear();
    if (text == nullptr || text[0] == '\0')
        return true;
    if (convert(CP_UTF8, MB_ERR_INVALID_CHARS, text, out))
        return true;
    if (GetLastError() != ERROR_NO_UNICODE_TRANSLATION)
        return false;
    /* Not UTF-8: the bytes mean what the ANSI functions made of them. */
    return convert(CP_ACP, 0, text, out);
}

static bool starts_with(const std::wstring &text, const wchar_t *prefix) {
    return text.compare(0, wcslen(prefix), prefix) == 0;
}

bool platform_wide_path(const char *path, std::wstring *out) {
    if (!platform_wide_text(path, out))
        return false;
    if (out->empty() || starts_with(*out, L"\\\\?\\") || starts_with(*out, L"\\\\.\\"))
        return true; /* a form the system takes as it is */
    /* The full path decides, not the name: a short relative name in a deep
     * current directory is long too. Making it full costs no disk access. */
    wchar_t small[MAX_PATH];
    DWORD length = GetFullPathNameW(out->c_str(), MAX_PATH, small, nullptr);
    if (length == 0)
        return false;
    if (length < PLAIN_PATH_MAX)
        return true; /* the plain name works: pass it as the caller gave it */
    std::wstring full;
    if (length < MAX_PATH) {
        full.assign(small, length);
    } else { /* length is the size needed, terminator included */
        if (length > LONG_PATH_MAX) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        full.assign(length, L'\0');
        DWORD again = GetFullPathNameW(out->c_str(), length, &full[0], nullptr);
        if (again == 0 || again >= length)
            return false;
        full.resize(again);
    }
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\"))
        return true;
    if (starts_with(full, L"\\\\")) /* \\server\share\... */
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    else
        *out = L"\\\\?\\" + full;
    return true;
}

std::string platform_utf8_text(const wchar_t *text, int length) {
    if (text == nullptr || length == 0)
        return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string out(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], bytes, nullptr, nullptr);
    if (length < 0 && !out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}
