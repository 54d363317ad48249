/*
 * POSIX file-name rules: any byte but '/' and NUL may stand in a name.
 */
#include "platform/name_rules.h"

int32_t platform_names_follow_windows_rules(void) {
    return 0;
}
