/*
 * Holds a file open the way a running game or a virus scanner does, for the
 * end-to-end tests: file_holder.exe PATH SECONDS.
 *
 * PATH (UTF-8, converted with MultiByteToWideChar) is opened for reading
 * with read sharing only, so nobody may write, rename or delete it while
 * the handle lives. Prints "holding" once the handle is open, then sleeps
 * SECONDS and ends, which closes it. Exit status 2 when it cannot open it.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: file_holder.exe PATH SECONDS\n");
        return 2;
    }
    wchar_t path[4096];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, argv[1], -1, path, 4096) == 0) {
        fprintf(stderr, "file_holder: the path is not UTF-8\n");
        return 2;
    }
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "file_holder: cannot open the file (error %lu)\n", GetLastError());
        return 2;
    }
    printf("holding\n");
    fflush(stdout);
    Sleep((DWORD)atoi(argv[2]) * 1000);
    CloseHandle(h);
    return 0;
}
