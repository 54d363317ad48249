/*
 * Drives launcher_entry in-process with hooks that stand in for the update attempt, the game start
 * and the pause, and with a file as console input. A script object carries the planned attempt
 * results in and what the hooks saw out, while the global launcher state shows whether the lock is
 * held. Each run resets or sets up that state, calls the entry through run(), then compares
 * printed text, status, calls and characters read. The last tests call parse_options directly and
 * reset the global themselves, as they have no fixture.
 */
#include "launcher/launcher_entry.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "launcher/launcher_state.h"
#include "launcher/process_lock.h"
#include "tests/common/test_util.h"
#include "tests/launcher/launcher_process.h"

namespace {

/* One scripted attempt: whether it completes, and the counts it reports. */
struct scripted_attempt {
    // Handed back as the attempt's return value; 0 leads to the "unable to contact server" text,
    // whatever the counts are.
    int completes;
    // Fewer saved than expected leads to another attempt, up to three in all. With saved at 0 no
    // "files successfully updated" line is expected, so 0 of 3 prints just the retry line.
    int32_t saved, expected;
};

/* The substituted attempt, game start and pause, recording how the loop used them. */
struct script {
    std::vector<scripted_attempt> attempts;
    size_t attempts_run = 0;
    // These flags start true and are only ever cleared, so one bad attempt among several stays
    // visible. They also stay true when no attempt ran, so they mean something only together with
    // attempts_run.
    bool stats_zeroed_every_time = true;
    bool lock_held_in_attempts = true;
    bool names_right = true;
    int games_started = 0;
    bool lock_held_at_game_start = false;
    // Position in the input when the game start was called, or -1 when it never was.
    long input_consumed_at_game_start = -1;
    std::vector<uint32_t> pauses;
    // Set by run(), which also closes it, so it is usable only from the hooks during that run.
    FILE *input = nullptr;
};

// Looks at the incoming stats first, because the same struct is then overwritten with the scripted
// result.
int substitute_attempt(void *user, const char *manifest, const char *exclude, const char *temp,
                       kvu_update_stats *stats) {
    script *s = static_cast<script *>(user);
    kvu_update_stats zero;
    memset(&zero, 0, sizeof zero);
    // The whole struct is compared as bytes, padding included, so clearing just some fields would
    // not pass.
    if (memcmp(stats, &zero, sizeof zero) != 0)
        s->stats_zeroed_every_time = false;
    // The lock state is read from the global, since the hook receives nothing that tells it.
    if (!launcher.lock_held)
        s->lock_held_in_attempts = false;
    if (strcmp(manifest, "update_manifest.lst") != 0 ||
        strcmp(exclude, "update_exclude.lst") != 0 || strcmp(temp, "tmp/update.tmp") != 0)
        s->names_right = false;
    if (s->attempts_run >= s->attempts.size())
        ADD_FAILURE() << "more attempts than scripted";
    // ADD_FAILURE records the failure but does not stop the call, so the index is held to the last
    // entry. With three scripted attempts a fourth call has attempts_run 3 and gets min(3, 2) = 2.
    const scripted_attempt &a = s->attempts.at(std::min(s->attempts_run, s->attempts.size() - 1));
    s->attempts_run++;
    /* Junk in every field, so that a missing reset before the next attempt shows. */
    memset(stats, 0x5A, sizeof *stats);
    // The counts must be stored after the memset, which would otherwise overwrite them.
    stats->successfully_saved_file_count = a.saved;
    stats->expected_download_file_count = a.expected;
    return a.completes;
}

// Records the lock and the input position at the moment of the call, since both may change before
// the entry returns. ftell gives the position as the reader sees it, not how far the stream has
// buffered ahead.
int substitute_game_start(void *user, const char *path) {
    script *s = static_cast<script *>(user);
    EXPECT_STREQ(path, "vellmora.exe");
    s->games_started++;
    s->lock_held_at_game_start = launcher.lock_held != 0;
    s->input_consumed_at_game_start = ftell(s->input);
    return 0; /* the game could not start */
}

// Only notes the length, so a run with two retries takes no real time.
void substitute_pause(void *user, uint32_t ms) {
    static_cast<script *>(user)->pauses.push_back(ms);
}

// The private lock directory is set up before a test body runs, so the locks taken here do not
// meet those of tests running in parallel.
struct EntryLoop : ::testing::Test {
    private_lock_directory locks;
    temp_dir dir;
    // The state is global and outlives a test, so options or a lock flag left by an earlier one
    // would otherwise leak in.
    void SetUp() override { launcher = launcher_state{0, 0, "", 0, PLATFORM_NO_LOCK}; }
    // Runs even after a failed ASSERT, and before the members are destroyed, so the lock is let go
    // while its directory still exists.
    void TearDown() override { release_process_lock(); }

    /* Runs the entry with the script and the given console input; returns its status. */
    int run(script &s, const std::string &input, std::string *printed, long *consumed) {
        write_file(dir.file("input"), input);
        s.input = fopen(dir.file("input").c_str(), "rb");
        // The script's address comes first and is what each hook gets back as its user argument.
        launcher_hooks hooks = {&s, substitute_attempt, substitute_game_start, substitute_pause,
                                s.input};
        char arg0[] = "vellmora-launcher";
        // No options are given, so the entry goes on past option parsing with verbose mode as the
        // test left it.
        char *argv[] = {arg0, nullptr};
        captured_stdout out;
        int status = launcher_entry(1, argv, &hooks);
        *printed = out.text();
        *consumed = ftell(s.input);
        // The position has to be read before the close, as the stream is gone afterwards.
        fclose(s.input);
        return status;
    }
};

// Expected when the attempts ended well but the game start returned 0; the status is then 0.
const char *const DAMAGED = "Error - the main file, 'vellmora.exe', appears to be damaged.\n"
                            "I'll try to fix it next time you start the game.  Please restart\n"
                            "the game now.\n"
                            "\n"
                            "If this problem persists, please contact the game developers.\n";
// Its last line is a prompt, so a run that prints it reads one character before the game start.
const char *const NO_SERVER = "Sorry, unable to contact server for updates.  Vellmora will try\n"
                              "to update again next time you run it.\n"
                              "\n"
                              "Press return to start the game.\n";
// Follows the no-server text when the game start returns 0, and goes with status 1.
const char *const CANNOT_START = "\n"
                                 "Unable to start game.  Please try again when attached to a\n"
                                 "network so I can update the game.\n";
// Closes each expected output, the refusal because of a held lock included, and accounts for one
// character of input.
const char *const ENDING = "\nPress return to exit.\n";
const char *const RETRY2 = "Some files not updated.  Trying again, attempt 2 out of 3.\n";
const char *const RETRY3 = "Some files not updated.  Trying again, attempt 3 out of 3.\n";
// Takes the place of a further retry line after the third incomplete attempt; no game is started
// then.
const char *const GIVE_UP = "Unable to download updates.  Please try again later.\n";

} // namespace

// Takes "2 of 5, then all" as the pattern: the first attempt prints 2/5 and the line for attempt
// 2, one pause follows the shortfall, and the second prints 5/5 and leads to the game start.
TEST_F(EntryLoop, EveryPathThroughTheAttempts) {
    struct {
        const char *name;
        std::vector<scripted_attempt> attempts;
        std::string output;
        // One less than the number of attempts, as a pause belongs only between two of them.
        size_t pauses;
        // The status is 1 only where the last attempt did not complete; giving up after three
        // partial attempts still ends with 0.
        int games, status;
        long input_before_game; /* characters read before the game start, -1 when none */
    } cases[] = {
        {"nothing to download", {{1, 0, 0}}, std::string(DAMAGED) + ENDING, 0, 1, 0, 0},
        {"all placed",
         {{1, 4, 4}},
         std::string("4/4 files successfully updated.\n") + DAMAGED + ENDING,
         0,
         1,
         0,
         0},
        {"2 of 5, then all",
         {{1, 2, 5}, {1, 5, 5}},
         std::string("2/5 files successfully updated.\n") + RETRY2 +
             "5/5 files successfully updated.\n" + DAMAGED + ENDING,
         1,
         1,
         0,
         0},
        {"0 of 3, three times",
         {{1, 0, 3}, {1, 0, 3}, {1, 0, 3}},
         std::string(RETRY2) + RETRY3 + GIVE_UP + ENDING,
         2,
         0,
         0,
         -1},
        {"1 of 3, three times",
         {{1, 1, 3}, {1, 1, 3}, {1, 1, 3}},
         std::string("1/3 files successfully updated.\n") + RETRY2 +
             "1/3 files successfully updated.\n" + RETRY3 + "1/3 files successfully updated.\n" +
             GIVE_UP + ENDING,
         2,
         0,
         0,
         -1},
        {"not completed", {{0, 0, 0}}, std::string(NO_SERVER) + CANNOT_START + ENDING, 0, 1, 1, 1},
        {"not completed after a partial attempt",
         {{1, 2, 5}, {0, 0, 0}},
         std::string("2/5 files successfully updated.\n") + RETRY2 + NO_SERVER + CANNOT_START +
             ENDING,
         1,
         1,
         1,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script s;
        s.attempts = c.attempts;
        std::string printed;
        long consumed = 0;
        /* Extra characters stay unread: each wait takes exactly one. */
        EXPECT_EQ(run(s, "\n\n\n\n", &printed, &consumed), c.status);
        EXPECT_EQ(printed, c.output);
        // Catches too few attempts as well; the hook itself reports only too many.
        EXPECT_EQ(s.attempts_run, c.attempts.size());
        // Compares the number and the length at once: two pauses must equal {3000, 3000}.
        EXPECT_EQ(s.pauses, std::vector<uint32_t>(c.pauses, 3000u));
        EXPECT_EQ(s.games_started, c.games);
        if (c.games > 0) {
            EXPECT_EQ(s.input_consumed_at_game_start, c.input_before_game);
        }
        // Four characters are on offer. A no-server run reads one before the game start and one at
        // the exit prompt, so 2; the others have only the exit prompt, so 1.
        EXPECT_EQ(consumed, (c.input_before_game > 0 ? 2 : 1));
        EXPECT_TRUE(s.stats_zeroed_every_time);
        EXPECT_TRUE(s.lock_held_in_attempts);
        EXPECT_TRUE(s.names_right);
        // The next case starts without resetting the global, so each run has to give the lock back
        // before it returns.
        EXPECT_FALSE(launcher.lock_held);
    }
}

// Both waits, before the game start and before the exit, meet an empty file. Each has to take end
// of input as an answer, or the run would never return.
TEST_F(EntryLoop, EndOfInputEndsTheWaitsForReturn) {
    script s;
    s.attempts = {{0, 0, 0}};
    std::string printed;
    long consumed = 0;
    EXPECT_EQ(run(s, "", &printed, &consumed), 1);
    EXPECT_EQ(printed, std::string(NO_SERVER) + CANNOT_START + ENDING);
    EXPECT_EQ(s.games_started, 1);
}

TEST_F(EntryLoop, LockHeldElsewhereMeansNoAttemptAndStatusOne) {
    platform_lock_handle other;
    // An ASSERT, since without this foreign lock the rest of the test would prove nothing.
    ASSERT_EQ(platform_user_lock_take("vlm_process_lock.tmp", &other), 1);
    script s;
    // One attempt is scripted although none is expected, so that a wrongly made one shows as a
    // count of 1.
    s.attempts = {{1, 0, 0}};
    std::string printed;
    long consumed = 0;
    EXPECT_EQ(run(s, "\n", &printed, &consumed), 1);
    EXPECT_EQ(printed, std::string("\n"
                                   "Sorry, it looks like there's an Vellmora update already\n"
                                   "running.  Please wait until it's finished and try again.\n") +
                           ENDING);
    EXPECT_EQ(s.attempts_run, 0u);
    EXPECT_EQ(s.games_started, 0);
    // Only the exit prompt is answered; a refused run has no prompt before a game start.
    EXPECT_EQ(consumed, 1);
    platform_user_lock_release(other);

    /* After the holder is gone the lock is taken, used, and released at the end. */
    s = script();
    // The fresh script clears the counters and flags of the refused run; run() sets its input
    // again.
    s.attempts = {{1, 0, 0}};
    EXPECT_EQ(run(s, "\n", &printed, &consumed), 0);
    EXPECT_TRUE(s.lock_held_in_attempts);
    EXPECT_TRUE(s.lock_held_at_game_start); /* the real game start releases it itself */
    // Taking the lock once more succeeds only if the run above released it.
    ASSERT_EQ(platform_user_lock_take("vlm_process_lock.tmp", &other), 1);
    platform_user_lock_release(other);
}

TEST_F(EntryLoop, LockThatCannotBeMadeCountsAsHeldOnlyWhenNeitherPartCanBe) {
    /* Something planted where a lock file belongs is never taken through.
     * Either lock alone guards the run (a squatted per-user place must not
     * stop the player); with neither, the run counts as held elsewhere. */
    const struct {
        bool plant_user, plant_directory;
        int status;
        size_t attempts;
    } cases[] = {
        {true, false, 0, 1},
        {false, true, 0, 1},
        {true, true, 1, 0},
    };
    for (int verbose = 0; verbose <= 1; verbose++)
        for (const auto &c : cases) {
            // The two flags print as digits, so a planted per-user lock with verbose on reads "10
            // -v".
            SCOPED_TRACE(std::to_string(c.plant_user) + std::to_string(c.plant_directory) +
                         (verbose ? " -v" : ""));
            // run() passes no -v, so the mode is set in the global directly.
            launcher.verbose_mode = verbose;
            std::string planted = locks.runtime.file("vlm_process_lock.tmp");
            unlink(planted.c_str());
            // An earlier case may have left a directory or a plain file under this name. One of
            // the two calls removes it, the other fails without effect, and so both results are
            // ignored. The name is relative to the private directory the fixture made current.
            rmdir(DIRECTORY_LOCK_FILE);
            unlink(DIRECTORY_LOCK_FILE);
            if (c.plant_user) {
                // The link's target does not exist, so opening through the link with creation
                // would make it; the check at the end of the loop looks for that.
                ASSERT_EQ(symlink(dir.file("target").c_str(), planted.c_str()), 0);
            }
            if (c.plant_directory) {
                // A directory under the lock's name cannot be opened for writing as a file.
                ASSERT_EQ(mkdir(DIRECTORY_LOCK_FILE, 0700), 0);
            }
            script s;
            s.attempts = {{1, 0, 0}};
            std::string printed;
            long consumed = 0;
            EXPECT_EQ(run(s, "\n", &printed, &consumed), c.status);
            EXPECT_EQ(s.attempts_run, c.attempts);
            if (c.attempts == 0) {
                /* The diagnostics say why before the usual message. */
                std::string message =
                    std::string("\n"
                                "Sorry, it looks like there's an Vellmora update "
                                "already\n"
                                "running.  Please wait until it's finished and try "
                                "again.\n") +
                    ENDING;
                // Must hold before the subtraction below, which is unsigned and would wrap for a
                // shorter text.
                ASSERT_GE(printed.size(), message.size());
                EXPECT_EQ(printed.substr(printed.size() - message.size()), message);
                // Expected in both verbose passes: when the run is refused, the reasons are
                // printed without -v too.
                EXPECT_NE(printed.find("no place for the lock file in the game directory"),
                          std::string::npos);
                EXPECT_NE(printed.find("no place for the per-user lock"), std::string::npos);
            } else {
                EXPECT_TRUE(s.lock_held_in_attempts);
                /* One lock without a place is normal (a read-only installation
                   on its way to the administrator restart): said only with -v. */
                const char *line = c.plant_directory
                                       ? "no place for the lock file in the game directory"
                                       : "no place for the per-user lock";
                // Compares two truth values, so the line must be there with -v and must be absent
                // without it.
                EXPECT_EQ(printed.find(line) != std::string::npos, verbose == 1) << printed;
                EXPECT_EQ(printed.find("Warning in take_process_lock()") != std::string::npos,
                          verbose == 1)
                    << printed;
            }
            EXPECT_FALSE(file_exists(dir.file("target")));
            // Each case begins with no lock held, before the next one removes and replaces the
            // lock files.
            release_process_lock();
        }
}

// Options take effect in order until one ends the parsing: "-v -h" still sets verbose, while "-h
// -x" prints the usage once and never reaches the unknown option.
TEST(ParseOptions, OptionsInAnyCaseAndTheUsage) {
    const std::string usage = "Usage:  prog [-h]       - this help\n"
                              "Usage:  prog [-v]       - be more verbose\n"
                              "Usage:  prog [-a]       - run with admin permissions\n"
                              "\n";
    const std::string unknown = "Sorry, unknown option.\n\n" + usage;
    struct {
        std::vector<std::string> args;
        // 1 when the launcher should carry on, 0 when the usage was printed and it should end.
        int go_on;
        int32_t verbose, admin;
        std::string printed;
    } cases[] = {
        {{}, 1, 0, 0, ""},
        {{"-v"}, 1, 1, 0, ""},
        {{"-V", "-A"}, 1, 1, 1, ""},
        {{"-a"}, 1, 0, 1, ""},
        {{"-h"}, 0, 0, 0, usage},
        {{"-H"}, 0, 0, 0, usage},
        {{"-v", "-h"}, 0, 1, 0, usage},
        {{"-h", "-x"}, 0, 0, 0, usage},
        {{"-x"}, 0, 0, 0, unknown},
        {{"-a", "--verbose"}, 0, 0, 1, unknown},
        {{"-v extra"}, 1, 1, 0, ""}, /* only the first word of an argument counts */
        {{""}, 0, 0, 0, unknown},
    };
    for (const auto &c : cases) {
        // Without this, a -v or -a from one case would still be set in the next.
        launcher = launcher_state{0, 0, "", 0, PLATFORM_NO_LOCK};
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("prog"));
        // The pointers lead into the strings of the case table, which outlive the call.
        for (const auto &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        captured_stdout out;
        // The closing null is not counted: for "-V -A" the vector has four entries and the count
        // is 3.
        int r = parse_options(int(argv.size() - 1), argv.data());
        std::string printed = out.text();
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r, c.go_on) << name;
        EXPECT_EQ(launcher.verbose_mode, c.verbose) << name;
        EXPECT_EQ(launcher.admin_mode, c.admin) << name;
        EXPECT_EQ(printed, c.printed) << name;
        // The path is stored even when an option is refused.
        EXPECT_STREQ(launcher.program_path, "prog");
    }
}

// The count of 4 reaches past the null at index 2, but -x must not be read, or the result would be
// 0. With a count of 0 the path becomes empty, replacing the "prog" of the first call.
TEST(ParseOptions, StopsAtANullArgumentAndSurvivesAnEmptyVector) {
    launcher = launcher_state{0, 0, "", 0, PLATFORM_NO_LOCK};
    char prog[] = "prog", v[] = "-v", x[] = "-x";
    char *argv[] = {prog, v, nullptr, x};
    EXPECT_EQ(parse_options(4, argv), 1);
    EXPECT_EQ(launcher.verbose_mode, 1);
    char *empty[] = {nullptr};
    EXPECT_EQ(parse_options(0, empty), 1);
    EXPECT_STREQ(launcher.program_path, "");
}
