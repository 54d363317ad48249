/*
 * Windows file-name rules: forbidden characters, device names, trailing dots
 * and blanks, 8.3 short aliases.
 */
#include "platform/name_rules.h"

int32_t platform_names_follow_windows_rules(void) {
    return 1;
}
