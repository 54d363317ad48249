/*
 * One update attempt, driven through the real updater against a scripted
 * HTTP server on 127.0.0.1 (results 0, 4 and 5 as a real run produces them),
 * and through the run seam for the results a real run cannot be made to
 * return (1 to 3). Also the progress callbacks and the -v report.
 *
 * Each test runs in a fresh game directory as the current directory.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "launcher/config_record.h"
#include "launcher/launcher_state.h"
#include "launcher/progress_output.h"
#include "launcher/trivial_crypt.h"
#include "launcher/update_attempt.h"
#include "net/tls_context.h"
#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"
#include "transfer/connection_pool.h"
#include "updater/updater.h"

namespace {

// Runs run_update_attempt end to end and checks its return value, console output, files and the
// caller's stats. The AttemptTest fixture saves the process-wide settings the attempt reads, moves
// into a temporary game directory and puts everything back afterwards. A test points the attempt
// at an enciphered configuration record through start_site or configure, writes the local lists
// where it needs them, and then lets the real updater talk to the scripted server or swaps in
// seam_run. The progress and message callbacks are also called directly, with the launcher's
// verbose flag and the shared time of the last progress line set by hand.
const unsigned char attempt_key[CONFIG_KEY_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// configure passes these bytes both to build_config_record and to config_material, so record and
// material agree on them in every test, and the rejection test varies nothing but the key.
const unsigned char attempt_validity[CONFIG_VALIDITY_SIZE] = {0xa5, 0x5a, 1, 2,  3,  4,  5,  6,
                                                              7,    8,    9, 10, 11, 12, 13, 14};

// Returns text as a zlib stream, which is what compress() writes; the .gz in the list's name does
// not make it a gzip file with a gzip header.
std::string zlib_compress(const std::string &text) {
    uLongf size = compressBound(uLong(text.size()));
    std::string out(size, '\0');
    // size is passed in as the room available in out and comes back as the number of bytes
    // written.
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef *>(&out[0]), &size,
                             reinterpret_cast<const Bytef *>(text.data()), uLong(text.size())));
    // Cuts off the unused end of the worst-case buffer; otherwise zero bytes would be served after
    // the compressed list.
    out.resize(size);
    return out;
}

// These names are relative, so they land in the game directory only because SetUp has made it the
// current directory. Several expected messages spell them out and must change with them.
const char *const manifest_file = "update_manifest.lst";
const char *const exclude_file = "update_exclude.lst";
const char *const temp_file = "tmp/update.tmp";

/* What the run seam saw and what it answers. */
struct seam_record {
    // seam_run only adds to this, so it counts over all attempts of one test; SetUp starts it at
    // zero.
    int calls;
    int32_t result;
    std::string server_name, root_path, list_name;
    int32_t verbose, file_delay_ms, server_port;
    // True only when all three callbacks are the expected console functions; one different pointer
    // makes it false.
    bool callbacks_are_the_console_ones;
    void *user_data;
    // Copied into the updater on each seam run, whatever result is answered.
    kvu_update_stats stats_to_report;
} seam;

// Takes the place of update_attempt_run and has the same signature. It copies the texts into
// strings, so they can be compared after the attempt has returned, and reads the updater's fields
// at the moment the real run would start. The three texts must not be null, since they are
// assigned to std::string.
int32_t seam_run(kvu_updater *updater, const char *server, const char *root, const char *list) {
    seam.calls++;
    seam.server_name = server;
    seam.root_path = root;
    seam.list_name = list;
    seam.verbose = updater->verbose;
    seam.file_delay_ms = updater->file_delay_ms;
    seam.server_port = updater->server_port;
    seam.user_data = updater->callback_user_data;
    seam.callbacks_are_the_console_ones =
        updater->message_callback == print_updater_message &&
        updater->overall_progress_callback == print_overall_progress &&
        updater->transfer_progress_callback == print_transfer_dots;
    // Filled in for failures too. A failed attempt that passed stats on to its caller would then
    // overwrite the 0x7f bytes and be caught by stats_untouched.
    updater->stats = seam.stats_to_report;
    return seam.result;
}

// Member initialisers save the globals when the fixture is constructed, which gtest does before
// SetUp changes them. The temporary directories are members, so they are destroyed after TearDown
// has left the game directory.
struct AttemptTest : ::testing::Test {
    temp_dir game;
    temp_dir site;
    local_server server;
    std::string server_log;
    char saved_cwd[PATH_MAX];
    launcher_state saved_launcher = launcher;
    int32_t saved_mask = diag_mask;
    const config_material *saved_config = update_attempt_config;
    update_attempt_run_fn saved_run = update_attempt_run;
    // material points at this array and at key, and update_attempt_config points at material. All
    // three are members so that they outlive configure and last through the attempt.
    unsigned char enciphered[CONFIG_RECORD_SIZE];
    unsigned char key[CONFIG_KEY_SIZE];
    config_material material = {};
    // Owns the characters launcher.program_path points to, so it has to live as long as the
    // launcher state set in SetUp.
    std::string missing_program;
    kvu_update_stats stats;

    void SetUp() override {
        ASSERT_NE(nullptr, getcwd(saved_cwd, sizeof saved_cwd));
        ASSERT_EQ(0, chdir(game.path.c_str()));
        // A path with no program behind it: when an attempt tries to restart itself with more
        // rights, the restart fails with a predictable message instead of starting something.
        missing_program = game.file("no-such-launcher");
        launcher.verbose_mode = 0;
        launcher.admin_mode = 0;
        launcher.program_path = missing_program.c_str();
        // A set bit in the mask hides a class of diagnostics, so 0 shows them all. The attempt
        // sets the mask itself, which is why tests can check diag_mask afterwards.
        diag_set_mask(0);
        memset(&stats, 0x7f, sizeof stats); /* a caller's value the attempt must leave alone */
        // Value-initialised, so the counter, the answered result and the stats to report start at
        // zero and nothing carries over from an earlier test.
        seam = seam_record();
        seam.calls = 0;
    }
    void TearDown() override {
        // Leaves the game directory before its temp_dir member is destroyed.
        EXPECT_EQ(0, chdir(saved_cwd));
        launcher = saved_launcher;
        diag_set_mask(saved_mask);
        // The pointer may still refer to this fixture's material, which is about to go away; left
        // in place it would dangle for the next test.
        update_attempt_config = saved_config;
        update_attempt_run = saved_run;
    }

    /* Points the attempt at a record of the given texts and port, under key. */
    void configure(const char *server_name, const char *root, const char *list, int32_t port,
                   const unsigned char *key_bytes = attempt_key) {
        // The plain record is needed only until it has been enciphered, so it can be a local,
        // unlike the buffers the material points to.
        config_record plain;
        ASSERT_EQ(1, build_config_record(&plain, attempt_validity, server_name, root, list));
        bounded_string key_text;
        // The record is always enciphered under attempt_key, while the material gets key_bytes.
        // Passing another key therefore yields a record that the attempt's key does not open,
        // without a second way of building records.
        format_config_key_text(attempt_key, &key_text);
        ASSERT_EQ(CONFIG_RECORD_SIZE,
                  qerl_trivial_crypt_block(enciphered, CONFIG_RECORD_SIZE,
                                           reinterpret_cast<unsigned char *>(&plain),
                                           CONFIG_RECORD_SIZE, key_text.text));
        // Copies CONFIG_KEY_SIZE bytes, so key_bytes must point to at least that many. Because of
        // the copy, a caller may pass a local array.
        memcpy(key, key_bytes, sizeof key);
        material = {key, attempt_validity, enciphered, port};
        update_attempt_config = &material;
    }

    /*
     * A site with list.gz naming game.dat (11 bytes, new) and skip.dat
     * (excluded), served by the scripted server under /files.
     */
    void start_site() {
        // The sizes in the list equal the lengths of the bodies written below, 11 for "hello
        // world" and 5 for "skip!". The 11 comes back as saved_bytes in the verbose test.
        write_file(site.file("list.gz"), zlib_compress("0123456789abcdef 11 game.dat\n"
                                                       "fedcba9876543210 5 skip.dat\n"));
        write_file(site.file("game.dat"), "hello world");
        write_file(site.file("skip.dat"), "skip!");
        server_log = site.file("requests.log");
        // The server has to be started before configure is called, because the port that goes into
        // the material is read from the running server.
        ASSERT_TRUE(server.start_scripted(site.path, server_log)) << server.error;
        configure("127.0.0.1", "/files", "list.gz", server.port);
    }
    void write_game_files() {
        // An empty manifest means that no file is recorded yet, so game.dat counts as new. The
        // file must exist all the same: without it the attempt ends before fetching anything.
        write_file(game.file(manifest_file), "");
        write_file(game.file(exclude_file), "skip.dat\n");
    }
    // Compares bytes with the pattern SetUp wrote, so it means something only while the test
    // itself has not written to stats.
    bool stats_untouched() const {
        kvu_update_stats sentinel;
        memset(&sentinel, 0x7f, sizeof sentinel);
        return memcmp(&sentinel, &stats, sizeof stats) == 0;
    }
};

std::string report_of(const kvu_update_stats &s) {
    char text[2048];
    snprintf(text, sizeof text,
             "\n"
             "local_manifest_initial_entry_count: %d\n"
             "local_manifest_pruned_entry_count:  %d\n"
             "remote_manifest_entry_count:        %d\n"
             "\n"
             "exclude_manifest_file_count         %d\n"
             "expected_download_file_count:       %d\n"
             "successfully_saved_file_count:      %d\n"
             "failed_download_file_count:         %d\n"
             "failed_save_file_count:             %d\n"
             "\n"
             "expected_download_byte_count:       %.0f\n"
             "current_download_byte_count:        %.0f\n"
             "downloaded_bytes:                   %.0f\n"
             "saved_bytes:                        %.0f\n",
             s.local_manifest_initial_entry_count, s.local_manifest_pruned_entry_count,
             s.remote_manifest_entry_count, s.exclude_manifest_file_count,
             s.expected_download_file_count, s.successfully_saved_file_count,
             s.failed_download_file_count, s.failed_save_file_count, s.expected_download_byte_count,
             s.current_download_byte_count, s.downloaded_bytes, s.saved_bytes);
    return text;
}

bool ends_with(const std::string &text, const std::string &tail) {
    // The length test has to come first. With a 2-character text and a 3-character tail, the
    // unsigned subtraction would wrap around and compare would throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(AttemptTest, VerboseRunUpdatesAndReports) {
    start_site();
    write_game_files();
    launcher.verbose_mode = 1;
    captured_stdout out;
    ASSERT_EQ(1, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    std::string text = out.text();

    // A find result of 0 means that the output begins with this line, not merely that it contains
    // it.
    EXPECT_EQ(0u, text.find("Updater got server name '127.0.0.1', root path '/files', update "
                            "list file name 'list.gz'.\n"))
        << text;
    EXPECT_EQ("hello world", read_file(game.file("game.dat")));
    EXPECT_FALSE(file_exists(game.file("skip.dat")));
    // Excluded files still count as remote entries: the list names two, one is excluded, and so
    // one download is expected.
    EXPECT_EQ(2, stats.remote_manifest_entry_count);
    EXPECT_EQ(1, stats.exclude_manifest_file_count);
    EXPECT_EQ(1, stats.expected_download_file_count);
    EXPECT_EQ(1, stats.successfully_saved_file_count);
    EXPECT_EQ(11.0, stats.saved_bytes);
    // The report has to be the last thing printed, after the transfer dots.
    EXPECT_TRUE(ends_with(text, report_of(stats))) << text;
    /* Dots for the transfers (one ends its line), and no percentage lines. */
    EXPECT_NE(std::string::npos, text.find(".\n"));
    EXPECT_EQ(std::string::npos, text.find("% complete."));
    EXPECT_EQ(0, diag_mask) << "a verbose attempt shows every diagnostic";
}

TEST_F(AttemptTest, QuietRunPrintsNeitherConfigurationNorReportNorDots) {
    start_site();
    write_game_files();
    captured_stdout out;
    ASSERT_EQ(1, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    std::string text = out.text();
    EXPECT_EQ("hello world", read_file(game.file("game.dat")));
    EXPECT_EQ(1, stats.successfully_saved_file_count);
    EXPECT_EQ(std::string::npos, text.find("Updater got")) << text;
    EXPECT_EQ(std::string::npos, text.find("local_manifest_initial_entry_count")) << text;
    // Sentences in the messages may contain full stops, so the test cannot ban dots outright. It
    // checks that neither the output nor any line in it begins with one, as a run of progress dots
    // would.
    EXPECT_NE(0u, text.find('.')) << text;
    EXPECT_EQ(std::string::npos, text.find("\n.")) << text;
    // A quiet attempt hides exactly these two classes of diagnostics.
    EXPECT_EQ(DIAG_ERROR | DIAG_TRACE, diag_mask);

    /* A second attempt finds nothing to do, and a caller may pass no record. */
    captured_stdout again;
    // The first attempt has saved game.dat and recorded it in the manifest. Having nothing to
    // download is still a success, and a null stats pointer is accepted on that path.
    EXPECT_EQ(1, run_update_attempt(manifest_file, exclude_file, temp_file, nullptr));
    again.text();
}

/* The start's first connection is made while the manifest is read and its
 * files checked (here 50,000 records of files gone from the game
 * directory, which the loopback connect does not outlast), and handed to
 * the run's pool, and the first request (the list's) takes it:
 * the pool counts one connection handed in and one taken (the scripted
 * server closes after every answer under /files, so nothing else is ever
 * taken), and the server meets no connection that carried no request. */
TEST_F(AttemptTest, FirstRequestTakesTheConnectionMadeBesideTheManifestCheck) {
    start_site();
    write_game_files();
    std::string records;
    // The hash is 64 characters and no file is called gone/f0.dat and so on, so every record costs
    // a file lookup and is then pruned.
    for (int i = 0; i < 50000; i++)
        records += std::string(64, 'a') + " 1 gone/f" + std::to_string(i) + ".dat\n";
    write_file(game.file(manifest_file), records);
    // The pool outlives a single attempt and its counters keep growing, so the test compares
    // differences and not absolute values.
    connection_pool *pool = update_attempt_connections();
    int32_t handed_in = pool->handed_in;
    int32_t taken = pool->taken;
    captured_stdout out;
    ASSERT_EQ(1, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    std::string text = out.text();
    EXPECT_EQ("hello world", read_file(game.file("game.dat")));
    EXPECT_EQ(pool->handed_in, handed_in + 1) << text;
    EXPECT_EQ(pool->taken, taken + 1) << text;
    // The server is stopped before its connection log is read, so no more lines can be added to
    // it.
    server.stop();
    std::vector<std::string> requests, connections;
    std::istringstream log(read_file(server_log + ".conn"));
    // Each log line holds three words: one that is ignored, the connection number and the request
    // target. The loop ends at the first read that fails.
    for (std::string word, number, target; log >> word >> number >> target;) {
        requests.push_back(target);
        connections.push_back(number);
    }
    // One request for the list and one for game.dat; the excluded skip.dat is never asked for.
    ASSERT_EQ(requests.size(), 2u) << read_file(server_log + ".conn");
    EXPECT_EQ(requests[0], "/files/list.gz");
    EXPECT_EQ(connections[0], "1") << "the list went out on the first connection";
    EXPECT_EQ(connections[1], "2");
}

TEST_F(AttemptTest, FailingTlsContextDoesNotStopAPlainHttpUpdate) {
    start_site();
    write_game_files();
    // A certificate file that does not exist makes init_ssl fail, while the site itself is served
    // over plain HTTP.
    snprintf(ssl_certificate_file, sizeof ssl_certificate_file, "%s",
             game.file("no-such-certificate.pem").c_str());
    captured_stdout out;
    int tls_ready = init_ssl();
    int completed = run_update_attempt(manifest_file, exclude_file, temp_file, &stats);
    // Cleared before the first ASSERT, which could leave the test early and hand the bad path to
    // later tests.
    ssl_certificate_file[0] = '\0';
    std::string text = out.text();
    ASSERT_EQ(0, tls_ready) << "the context must fail for this test to mean anything";
    EXPECT_EQ(1, completed) << text;
    EXPECT_EQ("hello world", read_file(game.file("game.dat")));
}

// write_game_files is deliberately absent, so neither local list exists. The empty request log
// shows that the attempt gave up before asking for the update list.
TEST_F(AttemptTest, MissingManifestEndsTheAttemptWithoutContactingTheServer) {
    start_site();
    captured_stdout out;
    EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    EXPECT_EQ("Error loading manifest file 'update_manifest.lst', aborting update.\n", out.text());
    EXPECT_TRUE(stats_untouched());
    server.stop();
    EXPECT_EQ("", read_file(server_log));
}

TEST_F(AttemptTest, UnreadableManifestIsOneLineAndTheReasonOnlyWithVerbose) {
    start_site();
    ASSERT_EQ(0, mkdir(manifest_file, 0700)); /* present, but no list */
    const std::string line =
        "Error loading manifest file 'update_manifest.lst', aborting update.\n";
    /* -v first: a quiet attempt leaves its mask behind. */
    launcher.verbose_mode = 1;
    captured_stdout verbose;
    EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    std::string text = verbose.text();
    // With -v the reason comes first and the general line is still the last one; in the quiet run
    // below, that line is the whole output.
    EXPECT_TRUE(ends_with(text, line)) << text;
    EXPECT_NE(std::string::npos, text.find("cannot read 'update_manifest.lst': ")) << text;

    launcher.verbose_mode = 0;
    captured_stdout quiet;
    EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    EXPECT_EQ(line, quiet.text());
    EXPECT_TRUE(stats_untouched());
    rmdir(manifest_file);
}

TEST_F(AttemptTest, RecordUnderAnotherKeyIsRejected) {
    start_site();
    write_game_files();
    unsigned char near_key[CONFIG_KEY_SIZE];
    memcpy(near_key, attempt_key, sizeof near_key);
    near_key[0] ^= 0x01; /* "09..." becomes "08...": one character of the key text */
    // Replaces the configuration start_site made. Server, root, list and port stay the same, so
    // the key is the only possible cause of the refusal.
    configure("127.0.0.1", "/files", "list.gz", server.port, near_key);
    for (int verbose : {0, 1}) {
        launcher.verbose_mode = verbose;
        captured_stdout out;
        EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
        // This is text the attempt prints before returning 0, not a crash. It is the entire output
        // in both modes: -v does not show the configuration of a rejected record.
        EXPECT_EQ("Segmentation fault.  Attempting to bail.\n", out.text());
    }
    EXPECT_TRUE(stats_untouched());
    EXPECT_FALSE(file_exists(game.file("game.dat")));
    server.stop();
    EXPECT_EQ("", read_file(server_log));
}

TEST_F(AttemptTest, FailedListFetchEndsWithTheUpdatersMessageOnly) {
    start_site();
    write_game_files();
    // The record itself is valid and the server answers, but the site has no such list. The
    // failure thus comes from the fetch and not from the configuration.
    configure("127.0.0.1", "/files", "no-such-list.gz", server.port);
    captured_stdout out;
    EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    EXPECT_EQ("Error fetching update file 'no-such-list.gz' from remote server, aborting update.\n",
              out.text());
    EXPECT_TRUE(stats_untouched());
}

/* A regular file named "tmp" makes the temporary download file unwriteable, even for root. */
struct UnwriteableTest : AttemptTest {
    void SetUp() override {
        // The base SetUp has to run first, because it creates the current directory and resets the
        // globals the following calls rely on.
        AttemptTest::SetUp();
        start_site();
        write_game_files();
        write_file(game.file("tmp"), "not a directory");
    }
    // Shared by the cases in which no restart is attempted. The warning must open the output and
    // the two failure lines must close it; what stands between them is left open.
    void expect_update_failed() {
        captured_stdout out;
        EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
        std::string text = out.text();
        EXPECT_EQ(0u, text.find("Warning - failed to set temporary download file "
                                "'tmp/update.tmp'.\n"))
            << text;
        EXPECT_TRUE(ends_with(text, "Temporary file unwriteable.\nUpdate failed.\n")) << text;
        EXPECT_TRUE(stats_untouched());
    }
};

TEST_F(UnwriteableTest, StartedWithAdminOptionGivesUp) {
    // Being started with the admin option is enough to rule out another restart, whoever the user
    // is, so a restarted launcher cannot keep restarting itself.
    launcher.admin_mode = 1;
    expect_update_failed();
}

TEST_F(UnwriteableTest, AdministratorGivesUp) {
    // This test and the next one split on the effective user, so one of them is skipped in any
    // run.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root counts as an administrator here";
    expect_update_failed();
}

TEST_F(UnwriteableTest, OrdinaryUserRestartsWithAdminRights) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root is an administrator and never asks for the rights";
    // A verbose attempt leaves no diagnostic hidden, so the error from the failed restart reaches
    // the output that is matched.
    launcher.verbose_mode = 1;
    /* The restart ends the process; its console output is matched on stderr. */
    EXPECT_EXIT(
        {
            dup2(2, 1);
            run_update_attempt(manifest_file, exclude_file, temp_file, &stats);
            fprintf(stderr, "attempt returned\n");
            _exit(99);
        },
        ::testing::ExitedWithCode(1),
        "Temporary file unwriteable\\.\nTrying to get admin permissions\\.\n"
        "Error in qerl_win32_exec_with_admin_permissions\\(\\), The specified file was not "
        "found\\.");
}

TEST_F(AttemptTest, ResultsOtherThanSuccessEndTheAttemptSilently) {
    write_game_files();
    // Nothing connects to this name or port, because seam_run answers in place of the updater.
    configure("seam.example.invalid", "/seam-root", "seam_list.gz", 4321);
    update_attempt_run = seam_run;
    // 17 and -1 stand for values without a name. They must be handled like the named failures and
    // not be taken for success because they are unknown.
    const int32_t results[] = {update_no_temp_file,
                               update_no_destination,
                               update_no_manifest_file,
                               update_fetch_failed,
                               17,
                               -1};
    for (int32_t result : results) {
        seam.result = result;
        captured_stdout out;
        EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats)) << result;
        EXPECT_EQ("", out.text()) << result;
        EXPECT_TRUE(stats_untouched()) << result;
    }
    // Six results and six calls: a failed run is not repeated within an attempt.
    EXPECT_EQ(6, seam.calls);
}

TEST_F(AttemptTest, RunGetsTheRecordsTextsAndTheConsoleCallbacks) {
    write_game_files();
    configure("seam.example.invalid", "/seam-root", "seam_list.gz", 4321);
    update_attempt_run = seam_run;
    seam.result = update_ok;
    // The values follow the order of the report: 3 initial, 2 pruned, 9 remote, 1 excluded, 4
    // expected, 3 saved, 1 failed download, 0 failed saves, then the four byte counts. The byte
    // counts all differ, so two swapped lines there would show.
    seam.stats_to_report = {3, 2, 9, 1, 4, 3, 1, 0, 1234567.0, 1000.0, 1100.0, 999.0};
    for (int verbose : {0, 1}) {
        launcher.verbose_mode = verbose;
        // Cleared on each pass, so the second comparison cannot succeed on what the first pass
        // copied.
        memset(&stats, 0, sizeof stats);
        captured_stdout out;
        EXPECT_EQ(1, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
        std::string text = out.text();
        EXPECT_EQ("seam.example.invalid", seam.server_name);
        EXPECT_EQ("/seam-root", seam.root_path);
        EXPECT_EQ("seam_list.gz", seam.list_name);
        EXPECT_EQ(verbose, seam.verbose);
        EXPECT_EQ(0, seam.file_delay_ms);
        EXPECT_EQ(4321, seam.server_port);
        EXPECT_EQ(nullptr, seam.user_data);
        EXPECT_TRUE(seam.callbacks_are_the_console_ones);
        EXPECT_EQ(0, memcmp(&seam.stats_to_report, &stats, sizeof stats));
        if (verbose) {
            EXPECT_TRUE(ends_with(text, "\n"
                                        "local_manifest_initial_entry_count: 3\n"
                                        "local_manifest_pruned_entry_count:  2\n"
                                        "remote_manifest_entry_count:        9\n"
                                        "\n"
                                        "exclude_manifest_file_count         1\n"
                                        "expected_download_file_count:       4\n"
                                        "successfully_saved_file_count:      3\n"
                                        "failed_download_file_count:         1\n"
                                        "failed_save_file_count:             0\n"
                                        "\n"
                                        "expected_download_byte_count:       1234567\n"
                                        "current_download_byte_count:        1000\n"
                                        "downloaded_bytes:                   1100\n"
                                        "saved_bytes:                        999\n"))
                << text;
        } else {
            // Even a successful run prints nothing of its own in quiet mode; whatever appears then
            // comes from the updater.
            EXPECT_EQ("", text);
        }
    }
}

// configure is not called, so the attempt uses the configuration that was in place before the
// fixture. With no manifest in the game directory it stops there, after showing the configuration
// line.
TEST_F(AttemptTest, ShippedConfigurationIsTheBuildsOwn) {
    launcher.verbose_mode = 1;
    captured_stdout out;
    EXPECT_EQ(0, run_update_attempt(manifest_file, exclude_file, temp_file, &stats));
    std::string text = out.text();
    EXPECT_EQ(0u, text.find("Updater got server name '" VELLMORA_TEST_CONFIG_SERVER_NAME
                            "', root path '" VELLMORA_TEST_CONFIG_ROOT_PATH
                            "', update list file name '" VELLMORA_TEST_CONFIG_LIST_NAME "'.\n"))
        << text;
    EXPECT_TRUE(ends_with(text, "Error loading manifest file 'update_manifest.lst', aborting "
                                "update.\n"))
        << text;
}

// The callbacks keep the time of their last line in a global, so it is saved and restored together
// with the launcher state.
struct ProgressTest : ::testing::Test {
    launcher_state saved_launcher = launcher;
    int32_t saved_time = last_progress_time;
    void TearDown() override {
        launcher = saved_launcher;
        last_progress_time = saved_time;
    }
};

TEST_F(ProgressTest, PercentageLineAtMostOncePerPeriod) {
    launcher.verbose_mode = 0;
    // A total of 0 or less is treated as 1, which avoids a division by zero: 5 of 0 gives 500.0%
    // and 3 of -7 gives 300.0%. The number is padded to five characters, hence the leading blanks.
    struct {
        double done, total;
        const char *line;
    } cases[] = {
        {1, 2, " 50.0% complete.\n"},  {1, 3, " 33.3% complete.\n"},
        {0, 10, "  0.0% complete.\n"}, {5, 0, "500.0% complete.\n"},
        {3, -7, "300.0% complete.\n"}, {1e6, 1e6, "100.0% complete.\n"},
    };
    for (const auto &c : cases) {
        // Moves the last line exactly one period into the past, so the first call is just due.
        last_progress_time = progress_clock_seconds() - progress_period;
        captured_stdout out;
        print_overall_progress(nullptr, c.done, c.total);
        /* Right after a line, the period has not passed. */
        print_overall_progress(nullptr, c.done, c.total);
        EXPECT_EQ(c.line, out.text()) << c.done << "/" << c.total;
    }
    // With the last line dated 100 seconds ahead, the period cannot have passed and nothing may be
    // printed.
    last_progress_time = progress_clock_seconds() + 100;
    captured_stdout out;
    print_overall_progress(nullptr, 1, 2);
    EXPECT_EQ("", out.text());
    EXPECT_EQ(progress_clock_seconds() + 100 > last_progress_time - 1, true);

    /* Near the end of the 32-bit clock the period check must not wrap around. */
    last_progress_time = INT32_MAX - 1;
    captured_stdout late;
    print_overall_progress(nullptr, 1, 2);
    EXPECT_EQ("", late.text());
}

TEST_F(ProgressTest, VerboseModeRestartsThePeriodButPrintsNoPercentage) {
    launcher.verbose_mode = 1;
    int32_t start = progress_clock_seconds() - 10;
    last_progress_time = start;
    captured_stdout out;
    print_overall_progress(nullptr, 1, 2);
    EXPECT_EQ("", out.text());
    // start + 10 is the clock as read before the call, so this holds only if the callback stored
    // the current time although it printed nothing.
    EXPECT_GE(last_progress_time, start + 10);
}

TEST_F(ProgressTest, DotsOnlyInVerboseMode) {
    // The line ends when received equals expected, so 100 of 100 gives a dot and a line break. An
    // expected size of -1 gives plain dots until received is -1 as well.
    struct {
        int verbose;
        int32_t received, expected;
        const char *text;
    } cases[] = {
        {1, 0, 100, "."},   {1, 50, 100, "."}, {1, 100, 100, ".\n"}, {1, 7, -1, "."},
        {1, -1, -1, ".\n"}, {0, 0, 100, ""},   {0, 100, 100, ""},
    };
    for (const auto &c : cases) {
        launcher.verbose_mode = c.verbose;
        captured_stdout out;
        print_transfer_dots(nullptr, c.received, c.expected);
        EXPECT_EQ(c.text, out.text()) << c.verbose << " " << c.received << "/" << c.expected;
    }
}

TEST(UpdaterMessages, EachMessageIsOneLine) {
    captured_stdout out;
    print_updater_message(nullptr, "One file to update.");
    // The text is printed as it is and never used as a format string, so the percent signs come
    // through unchanged.
    print_updater_message(nullptr, "100% sure: %s");
    EXPECT_EQ("One file to update.\n100% sure: %s\n", out.text());
}

} // namespace
