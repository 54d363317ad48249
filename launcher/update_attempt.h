/*
 * One update attempt: configuration record, updater object set-up and run,
 * and the console report. Returns 1 when the attempt completed (stats then
 * hold the run's counts) and 0 when it did not. A run that finds the game
 * directory unwriteable restarts the launcher with administrator rights and
 * does not return, unless this instance runs with -a or as an administrator.
 */
#ifndef VELLMORA_LAUNCHER_UPDATE_ATTEMPT_H
#define VELLMORA_LAUNCHER_UPDATE_ATTEMPT_H

#include <cstdint>

#include "launcher/config_record.h"
#include "updater/update_stats.h"

struct connection_pool;
struct kvu_updater;

int run_update_attempt(const char *manifest_file, const char *exclude_file, const char *temp_file,
                       kvu_update_stats *stats);

/*
 * Seams of the attempt, both the shipped behaviour until changed: the
 * configuration it deciphers (this executable's own), and the updater run
 * (kvu_updater::run_update). Tests point them at a server of their own on an
 * ephemeral port, or at a run that returns a chosen result.
 */
typedef int32_t (*update_attempt_run_fn)(kvu_updater *updater, const char *server_name,
                                         const char *root_path, const char *update_list_name);
extern const config_material *update_attempt_config;
extern update_attempt_run_fn update_attempt_run;

/* The run's connections, kept across its attempts (made at the first call):
 * their counts tell a test which connections its requests travelled on. */
connection_pool *update_attempt_connections();

#endif
