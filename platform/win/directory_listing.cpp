/*
 * Windows side of directory_listing.h: FindFirstFileExW over "path\*" (basic
 * information, large fetches), the kind from each entry's attributes (any
 * reparse point counts as a link). A reparse point at the listing's own
 * path is refused unless the caller follows links there.
 */
#include "platform/directory_listing.h"

#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "platform/win/wide_name.h"

namespace {

// Walks a directory one entry per call, with the search state on the heap behind the listing's
// system pointer. Opening checks the path, starts the search and stores the state; next hands out
// an entry; close ends the search and clears the pointer. FindFirstFileExW delivers the first
// entry together with the handle, so pending makes next return that one before it asks for
// another.
struct find_state {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data;
    bool pending = false; /* data holds an entry not yet returned */
    std::string name;     /* the last entry returned, UTF-8 */
};

find_state *state_of(const platform_listing *l) {
    return static_cast<find_state *>(l->system);
}

// Junctions and directory symbolic links carry the directory bit too, so the reparse test comes
// first: 0x410 gives a link, 0x10 a directory.
platform_entry_kind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return PLATFORM_ENTRY_LINK;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return PLATFORM_ENTRY_DIRECTORY;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return PLATFORM_ENTRY_DEVICE;
    return PLATFORM_ENTRY_REGULAR;
}

} // namespace

int platform_listing_open(platform_listing *l, const char *path, int follow_link, int *os_error) {
    // Ends a search l still holds, so system must be null or a live state on entry; a failure
    // below leaves the listing closed.
    platform_listing_close(l);
    platform_entry_kind kind = platform_lstat_kind(path);
    if (kind != PLATFORM_ENTRY_DIRECTORY && !(follow_link && kind == PLATFORM_ENTRY_LINK)) {
        platform_set_error(os_error, ERROR_DIRECTORY);
        return 0;
    }
    std::string pattern = std::string(path) + "\\*";
    std::wstring wide;
    if (!platform_wide_path(pattern.c_str(), &wide)) {
        platform_set_error(os_error, int(GetLastError()));
        return 0;
    }
    find_state *s = new find_state;
    s->handle = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &s->data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (s->handle == INVALID_HANDLE_VALUE) {
        // Read before delete, which may change the thread's last error.
        DWORD error = GetLastError();
        delete s;
        platform_set_error(os_error, int(error));
        return 0;
    }
    s->pending = true;
    l->system = s;
    return 1;
}

// Gives 1 with an entry, 0 at the end or when l is not open, and -1 with os_error set on failure.
int platform_listing_next(platform_listing *l, const char **name, platform_entry_kind *kind,
                          int *os_error) {
    find_state *s = state_of(l);
    if (s == nullptr)
        return 0;
    for (;;) {
        if (!s->pending) {
            if (!FindNextFileW(s->handle, &s->data)) {
                DWORD error = GetLastError();
                if (error == ERROR_NO_MORE_FILES)
                    return 0;
                platform_set_error(os_error, int(error));
                return -1;
            }
        }
        // Cleared before the dot test; otherwise a skipped "." would be looked at again forever.
        s->pending = false;
        const wchar_t *n = s->data.cFileName;
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0')))
            continue;
        // Kept in the state so that *name outlives this call; the next entry or close invalidates
        // it.
        s->name = platform_utf8_text(n);
        *name = s->name.c_str();
        *kind = kind_of(s->data.dwFileAttributes);
        return 1;
    }
}

void platform_listing_close(platform_listing *l) {
    find_state *s = state_of(l);
    if (s != nullptr) {
        FindClose(s->handle);
        delete s;
    }
    l->system = nullptr;
}
