/* The texts of private_file.h, the same on every system. */
#include "platform/private_file.h"

#include <cstdio>

#include "platform/os_error.h"

const char *platform_privacy_text(platform_privacy privacy) {
    switch (privacy) {
    case PLATFORM_PRIVACY_PRIVATE:
        return "private";
    case PLATFORM_PRIVACY_NOT_OWNER:
        return "not owned by this user";
    case PLATFORM_PRIVACY_OTHERS_WRITE:
        return "writable by other users";
    // Leaves the switch to share the final return with values outside the enum, so the result is
    // never null.
    case PLATFORM_PRIVACY_UNKNOWN:
        break;
    }
    return "its owner and access cannot be read";
}

const char *platform_privacy_problem(FILE *stream, char *text, size_t size) {
    int error = 0;
    platform_privacy privacy = platform_stream_privacy(stream, &error);
    if (privacy == PLATFORM_PRIVACY_PRIVATE)
        return nullptr;
    // These answers are constants and text stays unwritten, so callers must use the returned
    // pointer, not their buffer.
    if (privacy != PLATFORM_PRIVACY_UNKNOWN)
        return platform_privacy_text(privacy);
    char os_text[200];
    // The fixed part takes 37 characters, so a size of 38 or less drops the system's message
    // entirely; size must be at least 1.
    snprintf(text, size, "%s: %s", platform_privacy_text(privacy),
             platform_error_text(error, os_text, sizeof os_text));
    return text;
}
