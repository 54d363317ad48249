/*
 * Quoting of one argument for the Microsoft C run time's command-line
 * parser (see command_line.h). The output is written through a bounded
 * cursor: every character is counted, and stored only while it fits.
 */
#include "platform/command_line.h"

namespace {

struct bounded_output {
    char *out;
    size_t size;
    size_t length; /* characters produced so far, stored or not */

    void put(char c) {
        if (out != nullptr && length + 1 < size)
            out[length] = c;
        ++length;
    }
    void put_repeated(char c, size_t count) {
        for (size_t i = 0; i < count; ++i)
            put(c);
    }
    /* Terminates what was stored: at the end when it all fitted, else the
     * buffer keeps nothing (a cut argument would be a different one). */
    void finish() {
        if (out == nullptr || size == 0)
            return;
        out[length < size ? length : 0] = '\0';
    }
};

bool needs_quotes(const char *argument) {
    if (*argument == '\0')
        return true;
    for (const char *p = argument; *p != '\0'; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '"')
            return true;
    return false;
}

} // namespace

size_t platform_quote_argument(const char *argument, char *out, size_t size) {
    bounded_output output = {out, size, 0};
    if (!needs_quotes(argument)) {
        for (const char *p = argument; *p != '\0'; ++p)
            output.put(*p);
        output.finish();
        return output.length;
    }
    output.put('"');
    size_t backslashes = 0;
    for (const char *p = argument; *p != '\0'; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '"') {
            /* The backslashes before a quote are escaped, then the quote. */
            output.put_repeated('\\', 2 * backslashes + 1);
        } else {
            output.put_repeated('\\', backslashes);
        }
        backslashes = 0;
        output.put(*p);
    }
    /* Backslashes before the closing quote are doubled to stay literal. */
    output.put_repeated('\\', 2 * backslashes);
    output.put('"');
    output.finish();
    return output.length;
}
