/*
 * One update attempt: configuration record, updater object set-up and run,
 * and the console report. Returns 1 when the attempt completed (stats then
 * hold the run's counts) and 0 when it did not.
 */
#ifndef VELLMORA_LAUNCHER_UPDATE_ATTEMPT_H
#define VELLMORA_LAUNCHER_UPDATE_ATTEMPT_H

#include "updater/update_stats.h"

int run_update_attempt(const char *manifest_file, const char *exclude_file,
                       const char *temp_file, kvu_update_stats *stats);

#endif
