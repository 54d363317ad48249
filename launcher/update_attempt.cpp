/* Until the update attempt is built, an attempt never completes. */
#include "launcher/update_attempt.h"

int run_update_attempt(const char *, const char *, const char *, kvu_update_stats *) { return 0; }
