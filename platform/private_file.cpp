/* The texts of private_file.h, the same on every system. */
#include "platform/private_file.h"

const char *platform_privacy_text(platform_privacy privacy) {
    switch (privacy) {
    case PLATFORM_PRIVACY_PRIVATE:
        return "private";
    case PLATFORM_PRIVACY_NOT_OWNER:
        return "not owned by this user";
    case PLATFORM_PRIVACY_OTHERS_WRITE:
        return "writable by other users";
    case PLATFORM_PRIVACY_UNKNOWN:
        break;
    }
    return "its owner and access cannot be read";
}
