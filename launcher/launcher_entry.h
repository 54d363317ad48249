/*
 * The launcher's entry: command line, single-instance lock, up to three
 * update attempts 3000 ms apart, then the game start or the reason it cannot
 * start, and the waits for return that keep a console window readable.
 *
 * The attempt, the game start, the pause and the console input are reached
 * through launcher_hooks, so that the whole loop can run with substituted
 * attempts; main() passes launcher_real_hooks.
 */
#ifndef VELLMORA_LAUNCHER_LAUNCHER_ENTRY_H
#define VELLMORA_LAUNCHER_LAUNCHER_ENTRY_H

#include <cstdint>
#include <cstdio>

#include "updater/update_stats.h"

enum {
    LAUNCHER_MAX_ATTEMPTS = 3,
    LAUNCHER_RETRY_PAUSE_MS = 3000,
};

struct launcher_hooks {
    void *user_data; /* passed back as the first argument of every hook */
    /* One update attempt: 1 when it completed (stats filled), 0 when it did not. */
    int (*run_attempt)(void *user_data, const char *manifest_file, const char *exclude_file,
                       const char *temp_file, kvu_update_stats *stats);
    /* Starts the game; returns (with 0) only when it could not start. */
    int (*launch_game)(void *user_data, const char *path);
    /* Pauses for ms milliseconds. */
    void (*sleep_ms)(void *user_data, uint32_t ms);
    /* Where the waits for return read; null means standard input. */
    FILE *input;
};

/* run_update_attempt, launch_game, the platform sleep and standard input. */
extern const launcher_hooks launcher_real_hooks;

/*
 * Reads the options into the launcher state. Returns 1 to go on; 0 after
 * printing the usage (for -h, or after "Sorry, unknown option.").
 */
int parse_options(int argc, char **argv);
/* Prints the four usage lines with launcher.program_path. */
void print_usage();
/* Flushes output, then reads one character from input; end of input also ends the wait. */
void wait_for_return(FILE *input);
/* The entry: returns the process exit status (when it returns at all). */
int launcher_entry(int argc, char **argv, const launcher_hooks *hooks);

#endif
