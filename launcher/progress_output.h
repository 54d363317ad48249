/*
 * The console side of an update run: the three callbacks the attempt hands
 * to kvu_updater. Messages are printed as they come; overall progress is a
 * percentage line at most every progress_period seconds outside verbose
 * mode; transfer progress is a row of dots in verbose mode only.
 *
 * last_progress_time is process-wide and unlocked (one thread): the attempt
 * sets it when a run starts, print_overall_progress when it prints.
 */
#ifndef VELLMORA_LAUNCHER_PROGRESS_OUTPUT_H
#define VELLMORA_LAUNCHER_PROGRESS_OUTPUT_H

#include <cstdint>

/* Wall-clock seconds of the last percentage line, or of the run's start. */
extern int32_t last_progress_time;
/* Least number of whole seconds between two percentage lines. */
extern const int32_t progress_period;

/* The wall clock in whole seconds, truncated to 32 bits. */
int32_t progress_clock_seconds();

/* Prints text and a line end. */
void print_updater_message(void *user_data, const char *text);
/*
 * Outside verbose mode, prints "%5.1f%% complete." of done against total
 * (a total <= 0 counts as 1) when progress_period seconds have passed since
 * last_progress_time; then restarts the period (in verbose mode too).
 */
void print_overall_progress(void *user_data, double done_bytes, double total_bytes);
/* Verbose mode only: "." per report, ".\n" when received equals expected. Returns 0. */
int32_t print_transfer_dots(void *user_data, int32_t received, int32_t expected);

#endif
