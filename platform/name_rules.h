/*
 * Which file-name rules the system the program runs on imposes: Windows
 * forbids some characters, device names and names ending in a dot or blank,
 * and keeps 8.3 short aliases that may name another file; POSIX file
 * systems have none of these. Callers that judge names from the network
 * refuse the Windows forms only where they are unsafe.
 */
#ifndef VELLMORA_PLATFORM_NAME_RULES_H
#define VELLMORA_PLATFORM_NAME_RULES_H

#include <cstdint>

/* 1 when names follow Windows rules on this system, 0 for POSIX rules. */
int32_t platform_names_follow_windows_rules(void);

#endif
