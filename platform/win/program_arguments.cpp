/*
 * Windows program arguments from the wide command line, as UTF-8 (see
 * program_arguments.h). CommandLineToArgvW splits by the rules the C run
 * time uses for main()'s argv. The converted texts are allocated once and
 * kept for the rest of the run.
 */
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/program_arguments.h"
#include "platform/win/wide_name.h"

char **platform_program_arguments(int argc, char **argv, int *count) {
    *count = argc;
    int wide_count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide == nullptr)
        return argv;
    char **converted = static_cast<char **>(calloc(size_t(wide_count) + 1, sizeof(char *)));
    bool ok = converted != nullptr;
    for (int i = 0; ok && i < wide_count; i++) {
        std::string text = platform_utf8_text(wide[i]);
        converted[i] = static_cast<char *>(malloc(text.size() + 1));
        ok = converted[i] != nullptr;
        if (ok)
            memcpy(converted[i], text.c_str(), text.size() + 1);
    }
    LocalFree(wide);
    if (!ok) {
        for (int i = 0; converted != nullptr && i < wide_count; i++)
            free(converted[i]);
        free(converted);
        return argv;
    }
    *count = wide_count;
    return converted;
}
