/*
 * The file-system calls built from the others, the same on every platform:
 * they see the disk only through platform_lstat_kind, so no OS call is made
 * here. Both separators count, as Windows accepts either and a relative name
 * from outside may carry a backslash.
 */
#include "platform/file_system.h"

#include <string>

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

int platform_path_has_link(const char *base, const char *relative) {
    std::string path = base != nullptr && base[0] != '\0' ? std::string(base) + "/" : "";
    const char *p = relative;
    while (*p != '\0') {
        while (is_separator(*p))
            p++;
        const char *start = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        if (p == start)
            break;
        path.append(start, size_t(p - start));
        platform_entry_kind kind = platform_lstat_kind(path.c_str());
        if (kind == PLATFORM_ENTRY_LINK)
            return 1;
        if (kind == PLATFORM_ENTRY_MISSING)
            return 0;
        path.append("/");
    }
    return 0;
}
