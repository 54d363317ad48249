/*
 * Temporaries of a publication (see the header).
 */
#include "tools/publish_staging.h"

#include <filesystem>
#include <system_error>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "tools/served_list.h"

namespace fs = std::filesystem;

FILE *create_publish_temporary(const std::string &temporary) {
    int error = 0;
    FILE *out = platform_create_exclusive(temporary.c_str(), 0644, &error);
    // A second attempt is made only when something holds the name; a missing directory, for
    // example, goes straight to the message.
    if (out == nullptr && platform_file_exists(temporary.c_str())) {
        std::error_code ec;
        fs::remove(fs::u8path(temporary), ec); /* fails on a non-empty directory */
        // Still exclusive, so an entry that could not be removed, or came back meanwhile, makes
        // this fail too, and error then holds the second attempt's reason.
        out = platform_create_exclusive(temporary.c_str(), 0644, &error);
    }
    if (out == nullptr) {
        char text[256];
        fprintf(stderr, "vellmora-publish: cannot create '%s': %s.\n",
                printable_name(temporary).c_str(), platform_error_text(error, text, sizeof text));
    }
    return out;
}
