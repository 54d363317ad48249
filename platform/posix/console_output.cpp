/*
 * POSIX console output: terminals take UTF-8 bytes as they are, so there is
 * nothing to set or give back (see console_output.h).
 */
#include "platform/console_output.h"

void platform_console_output_begin() {}

void platform_console_output_end() {}
