/*
 * The statistics report. Labels are padded so that values start in column
 * 37; "exclude_manifest_file_count" has always been printed without a colon
 * and scripts that read the report expect it so. Counts print with %d, byte
 * totals (whole bytes held in doubles) with %.0f.
 */
#include "launcher/stats_report.h"

#include <cstdio>

void print_update_report(const kvu_update_stats *stats) {
    printf("\n");
    printf("local_manifest_initial_entry_count: %d\n", stats->local_manifest_initial_entry_count);
    printf("local_manifest_pruned_entry_count:  %d\n", stats->local_manifest_pruned_entry_count);
    printf("remote_manifest_entry_count:        %d\n", stats->remote_manifest_entry_count);
    printf("\n");
    printf("exclude_manifest_file_count         %d\n", stats->exclude_manifest_file_count);
    printf("expected_download_file_count:       %d\n", stats->expected_download_file_count);
    printf("successfully_saved_file_count:      %d\n", stats->successfully_saved_file_count);
    printf("failed_download_file_count:         %d\n", stats->failed_download_file_count);
    printf("failed_save_file_count:             %d\n", stats->failed_save_file_count);
    printf("\n");
    printf("expected_download_byte_count:       %.0f\n", stats->expected_download_byte_count);
    printf("current_download_byte_count:        %.0f\n", stats->current_download_byte_count);
    printf("downloaded_bytes:                   %.0f\n", stats->downloaded_bytes);
    printf("saved_bytes:                        %.0f\n", stats->saved_bytes);
}
