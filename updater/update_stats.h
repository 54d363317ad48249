/*
 * kvu_update_stats: the counts of one update run, filled by kvu_updater and
 * printed by the launcher under -v. Eight 32-bit counts, then four byte
 * totals; the launcher copies the record whole, so order and types are fixed.
 * Byte totals are the sizes the server list states, not bytes seen on disk
 * (except the share of the file in flight within downloaded_bytes).
 */
#ifndef VELLMORA_UPDATER_UPDATE_STATS_H
#define VELLMORA_UPDATER_UPDATE_STATS_H

#include <cstdint>

struct kvu_update_stats {
    int32_t local_manifest_initial_entry_count;
    int32_t local_manifest_pruned_entry_count;
    int32_t remote_manifest_entry_count;
    int32_t exclude_manifest_file_count;
    int32_t expected_download_file_count;
    int32_t successfully_saved_file_count;
    int32_t failed_download_file_count;
    int32_t failed_save_file_count;
    double expected_download_byte_count;
    double current_download_byte_count;
    double downloaded_bytes;
    double saved_bytes;
};

#endif
