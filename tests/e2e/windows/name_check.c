/*
 * Checks from the Windows side, with the wide API only, that files exist
 * under their real names: name_check.exe LIST, run in the game directory.
 *
 * LIST is a UTF-8 file of relative names ('/' separators), one a line. For
 * each name every component is looked up with FindFirstFileW in its parent
 * and must come back with exactly that UTF-16 name (no other spelling, no
 * short alias); the paths are given to the system in the \\?\ form, so a
 * deep tree is checked whole. Prints "code page N" (GetACP) first, then
 * "found NAME SIZE" or "missing NAME" per line, NAME as UTF-8; exit status
 * 0 when every name was found, 1 otherwise, 2 on a usage or read error.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

enum { LINE_BYTES = 4096, PATH_UNITS = 32768 };

static wchar_t directory[PATH_UNITS];

/* Checks one name; prints the verdict. 1 when found. */
static int check(const char *name) {
    wchar_t relative[LINE_BYTES];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, relative, LINE_BYTES) == 0) {
        printf("missing %s (not UTF-8)\n", name);
        return 0;
    }
    static wchar_t path[PATH_UNITS];
    swprintf(path, PATH_UNITS, L"\\\\?\\%ls", directory);
    size_t length = wcslen(path);
    const wchar_t *component = relative;
    WIN32_FIND_DATAW found;
    while (*component != L'\0') {
        const wchar_t *end = wcschr(component, L'/');
        size_t n = end != NULL ? (size_t)(end - component) : wcslen(component);
        if (length + n + 2 >= PATH_UNITS)
            return 0;
        path[length++] = L'\\';
        wmemcpy(path + length, component, n);
        length += n;
        path[length] = L'\0';
        HANDLE h = FindFirstFileW(path, &found);
        if (h == INVALID_HANDLE_VALUE) {
            printf("missing %s\n", name);
            return 0;
        }
        FindClose(h);
        if (wcslen(found.cFileName) != n || wmemcmp(found.cFileName, component, n) != 0) {
            printf("missing %s (found under another name)\n", name);
            return 0;
        }
        component += n;
        if (*component == L'/')
            component++;
    }
    unsigned long long size =
        ((unsigned long long)found.nFileSizeHigh << 32) | (unsigned long long)found.nFileSizeLow;
    printf("found %s %llu\n", name, size);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: name_check.exe LIST\n");
        return 2;
    }
    /* The list's own name is ASCII (the tests choose it). */
    FILE *list = fopen(argv[1], "rb");
    DWORD units = GetCurrentDirectoryW(PATH_UNITS, directory);
    if (list == NULL || units == 0 || units >= PATH_UNITS) {
        fprintf(stderr, "name_check: cannot read %s or the current directory\n", argv[1]);
        return 2;
    }
    if (units > 0 && directory[units - 1] == L'\\')
        directory[units - 1] = L'\0';
    printf("code page %u\n", GetACP());
    int all = 1;
    char line[LINE_BYTES];
    while (fgets(line, sizeof line, list) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0')
            all &= check(line);
    }
    fclose(list);
    return all ? 0 : 1;
}
