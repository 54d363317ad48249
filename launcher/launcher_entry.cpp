/*
 * The launcher's entry and its attempt loop.
 *
 * Only an attempt that completed with files still missing is retried; an
 * attempt that did not complete (no server, bad manifest, ...) goes straight
 * to the game start after one wait for return. The process lock is held from
 * the start of the loop until the game start or the ending; launch_game
 * releases it itself.
 */
#include "launcher/launcher_entry.h"

#include <cstring>

#include "launcher/game_launch.h"
#include "launcher/launcher_state.h"
#include "launcher/process_lock.h"
#include "launcher/update_attempt.h"
#include "platform/clock.h"
#include "support/words.h"

static const char *const LOCK_NAME = "vlm_process_lock.tmp";
static const char *const MANIFEST_FILE = "update_manifest.lst";
static const char *const EXCLUDE_FILE = "update_exclude.lst";
static const char *const TEMP_FILE = "tmp/update.tmp";
static const char *const GAME_FILE = "vellmora.exe";

enum { EXIT_GOOD = 0, EXIT_BAD = 1 };

static int real_attempt(void *, const char *manifest_file, const char *exclude_file,
                        const char *temp_file, kvu_update_stats *stats) {
    return run_update_attempt(manifest_file, exclude_file, temp_file, stats);
}

static int real_launch_game(void *, const char *path) {
    return launch_game(path);
}

static void real_sleep(void *, uint32_t ms) {
    platform_sleep_ms(ms);
}

const launcher_hooks launcher_real_hooks = {nullptr, real_attempt, real_launch_game, real_sleep,
                                            nullptr};

void print_usage() {
    printf("Usage:  %s [-h]       - this help\n", launcher.program_path);
    printf("Usage:  %s [-v]       - be more verbose\n", launcher.program_path);
    printf("Usage:  %s [-a]       - run with admin permissions\n", launcher.program_path);
    printf("\n");
}

int parse_options(int argc, char **argv) {
    /* A program started with an empty argument vector has no path to show or restart. */
    launcher.program_path = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char *arg = argv[i];
        if (word_equals(arg, "-h")) {
            print_usage();
            return 0;
        }
        if (word_equals(arg, "-v")) {
            launcher.verbose_mode = 1;
        } else if (word_equals(arg, "-a")) {
            launcher.admin_mode = 1;
        } else {
            printf("Sorry, unknown option.\n");
            printf("\n");
            print_usage();
            return 0;
        }
    }
    return 1;
}

void wait_for_return(FILE *input) {
    fflush(nullptr);
    /* One character: extra ones typed before return stay for the next wait. */
    (void)getc(input != nullptr ? input : stdin);
}

static void print_attempt_incomplete() {
    printf("Sorry, unable to contact server for updates.  Vellmora will try\n");
    printf("to update again next time you run it.\n");
    printf("\n");
    printf("Press return to start the game.\n");
}

static void print_cannot_start_without_update() {
    printf("\n");
    printf("Unable to start game.  Please try again when attached to a\n");
    printf("network so I can update the game.\n");
}

static void print_game_damaged() {
    printf("Error - the main file, 'vellmora.exe', appears to be damaged.\n");
    printf("I'll try to fix it next time you start the game.  Please restart\n");
    printf("the game now.\n");
    printf("\n");
    printf("If this problem persists, please contact the game developers.\n");
}

/* Runs the attempts; returns the attempt result the ending turns into the exit status. */
static int attempt_loop(const launcher_hooks *hooks) {
    kvu_update_stats stats;
    for (int attempt = 1;; attempt++) {
        memset(&stats, 0, sizeof stats);
        if (!hooks->run_attempt(hooks->user_data, MANIFEST_FILE, EXCLUDE_FILE, TEMP_FILE, &stats)) {
            print_attempt_incomplete();
            wait_for_return(hooks->input);
            hooks->launch_game(hooks->user_data, GAME_FILE);
            print_cannot_start_without_update();
            return 0;
        }
        int32_t saved = stats.successfully_saved_file_count;
        int32_t expected = stats.expected_download_file_count;
        if (saved != 0)
            printf("%d/%d files successfully updated.\n", saved, expected);
        if (saved == expected) {
            hooks->launch_game(hooks->user_data, GAME_FILE);
            print_game_damaged();
            return 1;
        }
        if (attempt >= LAUNCHER_MAX_ATTEMPTS) {
            printf("Unable to download updates.  Please try again later.\n");
            return 1;
        }
        printf("Some files not updated.  Trying again, attempt %d out of %d.\n", attempt + 1,
               int(LAUNCHER_MAX_ATTEMPTS));
        hooks->sleep_ms(hooks->user_data, LAUNCHER_RETRY_PAUSE_MS);
    }
}

int launcher_entry(int argc, char **argv, const launcher_hooks *hooks) {
    if (!parse_options(argc, argv)) {
        printf("This program updates and runs the STABLE version of Vellmora.\n");
        fflush(nullptr);
        return EXIT_BAD;
    }
    int result = 0;
    if (take_process_lock(LOCK_NAME)) {
        result = attempt_loop(hooks);
    } else {
        printf("\n");
        printf("Sorry, it looks like there's an Vellmora update already\n");
        printf("running.  Please wait until it's finished and try again.\n");
    }
    release_process_lock();
    printf("\n");
    printf("Press return to exit.\n");
    wait_for_return(hooks->input);
    return result == 1 ? EXIT_GOOD : EXIT_BAD;
}
