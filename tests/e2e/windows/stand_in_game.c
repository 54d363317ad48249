/*
 * The Windows stand-in for the game in the end-to-end tests: a tiny console
 * program that says "Vellmora <version> started." like the shell script the
 * POSIX tests publish. One build serves every game version: the tests append
 * a trailer "\nVELLMORA-STAND-IN-VERSION=<version>\n" to a copy of the .exe
 * (Windows ignores bytes past the last section), so each version's file
 * differs as real game builds do and the program reads its version from its
 * own file.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TRAILER_KEY "\nVELLMORA-STAND-IN-VERSION="
/* The trailer is short; only this many bytes at the end are read. */
#define TAIL_BYTES 256

static const char *own_path(const char *argv0) {
#ifdef _WIN32
    /* The full path of the running .exe, whatever argv[0] the caller chose. */
    if (_pgmptr != NULL && _pgmptr[0] != '\0')
        return _pgmptr;
#endif
    return argv0;
}

int main(int argc, char **argv) {
    char tail[TAIL_BYTES + 1];
    FILE *f = fopen(own_path(argc > 0 ? argv[0] : ""), "rb");
    if (f == NULL) {
        fprintf(stderr, "stand-in game: cannot open its own file\n");
        return 2;
    }
    size_t n = 0;
    if (fseek(f, -(long)TAIL_BYTES, SEEK_END) == 0)
        n = fread(tail, 1, TAIL_BYTES, f);
    fclose(f);
    tail[n] = '\0';
    /* The trailer holds no NUL; search the text after the last NUL. */
    const char *text = tail;
    for (size_t i = 0; i < n; i++)
        if (tail[i] == '\0')
            text = tail + i + 1;
    const char *key = strstr(text, TRAILER_KEY);
    if (key == NULL) {
        fprintf(stderr, "stand-in game: no version trailer\n");
        return 2;
    }
    const char *version = key + strlen(TRAILER_KEY);
    size_t length = strcspn(version, "\r\n");
    printf("Vellmora %.*s started.\n", (int)length, version);
    return 0;
}
