/*
 * kvu_updater without a network: set-up, the comparison and exclude rules,
 * the early result codes, and the per-file procedure with the transfer
 * replaced by a scripted one (files from a map, progress reported like the
 * downloader, faults on demand). Runs against a real server are in
 * updater_run_test.cpp.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

// Drives kvu_updater inside the test process and compares what it leaves behind: files, counters,
// messages and requests. A test makes a harness, lets attach connect it to an updater, sets paths
// and the scripted bodies, then hands a record_list to update_files. During that call
// scripted_transfer plays the server: it notes the request, writes the temporary file and reports
// progress, and the updater's callbacks append to the same harness. The clock is the global
// fake_now, which stands still until a test or a scripted transfer sets it and keeps its last
// value for whatever runs next.
const char HASH_A[] = "0123456789abcdef0123456789abcdef";
const char HASH_B[] = "fedcba9876543210fedcba9876543210";

// 64 bits wide because the manifest timing test runs this clock past 2^31 seconds.
int64_t fake_now = 1000;
int64_t fake_clock() {
    return fake_now;
}

/* Everything a run tells its owner, and the scripted server behind it. */
struct harness {
    std::vector<std::string> messages;
    std::vector<std::pair<double, double>> overall;
    std::vector<std::pair<int32_t, int32_t>> transfer;
    // A path missing from this map is a failed download. Keys must be in escaped form, such as
    // "/root/a%20file.txt", since that is what the updater asks for.
    std::map<std::string, std::string> files; /* request path -> body */
    std::vector<std::string> requests;
    std::vector<int32_t> ports;
    /* Per request path: clock values set before the first and the middle progress report. */
    std::map<std::string, std::pair<int64_t, int64_t>> times;
    std::vector<std::string> vanish; /* request paths whose temporary file disappears */
    // Gets two samples per transfer that finds a body, taken after the first and the middle
    // report; the last report is not sampled. Four served files therefore give eight numbers.
    std::vector<int> saves_after_progress;

    // Compares whole messages, so a line that merely contains the text does not count.
    int count(const std::string &line) const {
        return int(std::count(messages.begin(), messages.end(), line));
    }
};

void on_message(void *user, const char *text) {
    static_cast<harness *>(user)->messages.push_back(text);
}
void on_overall(void *user, double done, double total) {
    static_cast<harness *>(user)->overall.emplace_back(done, total);
}
int32_t on_transfer(void *user, int32_t received, int32_t expected) {
    static_cast<harness *>(user)->transfer.emplace_back(received, expected);
    return 1;
}

// Stands in for the real download: returns 0 for an unknown path, otherwise writes the body and
// reports start, middle and end before returning 1. The host is ignored; the port is kept for the
// test to check.
int32_t scripted_transfer(void *user_data, kvu_file_fetcher *f, const char *, int32_t port,
                          const char *path, const char *output_file) {
    harness *h = static_cast<harness *>(user_data);
    // Noted before the lookup, so a download that fails still shows up as a request. Names the
    // updater refuses beforehand can then be told apart by their absence.
    h->requests.push_back(path);
    h->ports.push_back(port);
    auto body = h->files.find(path);
    if (body == h->files.end())
        return 0;
    auto when = h->times.find(path);
    // The length reported is that of the body, not the size in the server list. Tests make the two
    // differ to see which one a counter uses.
    int32_t length = int32_t(body->second.size());
    // The whole body is on disk before the first report, so the reports alone simulate a transfer
    // in progress.
    write_file(output_file, body->second);
    // The clock has to move before the report, because a timed manifest save happens inside the
    // progress call and reads the time there.
    if (when != h->times.end())
        fake_now = when->second.first;
    kvu_file_fetch_progress(f, 0, length);
    h->saves_after_progress.push_back(h->count("Saving file manifest."));
    if (when != h->times.end())
        fake_now = when->second.second;
    // Integer division: a body of 10 bytes reports 5, one of 4 reports 2, and one of a single byte
    // reports 0 a second time.
    kvu_file_fetch_progress(f, length / 2, length);
    h->saves_after_progress.push_back(h->count("Saving file manifest."));
    kvu_file_fetch_progress(f, length, length);
    // Deletes the finished temporary file but still returns 1, so the updater believes the
    // download worked and meets the fault when it moves the file into place.
    if (std::find(h->vanish.begin(), h->vanish.end(), path) != h->vanish.end())
        unlink(output_file);
    return 1;
}

// Stores the address of h in both the updater and its fetcher, so h must stay alive for as long as
// u may call back. A test that wants a different callback or transfer has to set it after this
// call, which would overwrite it.
void attach(kvu_updater &u, harness &h) {
    u.callback_user_data = &h;
    u.message_callback = on_message;
    u.overall_progress_callback = on_overall;
    u.transfer_progress_callback = on_transfer;
    u.fetcher.transfer = scripted_transfer;
    u.fetcher.transfer_user_data = &h;
    u.clock = fake_clock;
}

/* Server-list records kept alive for a download list. */
struct record_list {
    // Owns the records; the array beside it holds the same pointers for update_files to read. The
    // list has to outlive that call, as the destructor frees the records.
    std::vector<kvu_file_manifest_entry *> records;
    VoidPointerArray array;
    void add(const char *name, int32_t size, const char *hash = HASH_A) {
        records.push_back(kvu_new_manifest_entry(name, hash, size));
        array.push(records.back());
    }
    ~record_list() {
        for (kvu_file_manifest_entry *r : records)
            kvu_free_manifest_entry(r);
    }
};

// Builds one line in the manifest's file format, with the size right-aligned in ten columns: size
// 5 becomes nine spaces and a 5. The 16-byte buffer has room for any 32-bit int, sign included.
std::string manifest_line(const char *hash, int size, const char *name) {
    char size_field[16];
    snprintf(size_field, sizeof size_field, "%10d", size);
    return std::string(hash) + " " + size_field + " " + name + "\n";
}

// Returns the permission bits without the file type, or -1 when stat fails, which no real mode can
// equal. Its one caller is compiled out on Windows, hence the attribute.
[[maybe_unused]] int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Restores the previous diag mask at the end of the scope. The member initializer of saved runs
// before the constructor body, so it captures the old mask and not the new one. It must be a named
// local: a temporary would restore the mask at once.
struct diag_mask_guard {
    int32_t saved = diag_mask;
    explicit diag_mask_guard(int32_t mask) { diag_set_mask(mask); }
    ~diag_mask_guard() { diag_set_mask(saved); }
};

} // namespace

TEST(UpdaterSetUp, PathsManifestAndExcludeList) {
    temp_dir dir;
    harness h;
    kvu_updater u;
    attach(u, h);
    u.verbose = 1;
    EXPECT_EQ(u.server_port, 80);

    EXPECT_EQ(u.set_destination_path(dir.file("game/sub").c_str()), 1);
    EXPECT_TRUE(file_exists(dir.file("game/sub")));
    EXPECT_EQ(u.set_temp_download_file(dir.file("game/sub/tmp/update.tmp").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("game/sub/tmp/update.tmp")), "");

    // An ordinary file where a directory is needed makes both path setters fail without relying on
    // permissions, which would not stop a root user.
    write_file(dir.file("plain"), "x");
    kvu_updater bad;
    EXPECT_EQ(bad.set_destination_path(dir.file("plain").c_str()), 0);
    // A failed setter still keeps the path it was given, so a non-null path does not mean that the
    // place is usable.
    EXPECT_STREQ(bad.destination_path, dir.file("plain").c_str());
    EXPECT_EQ(bad.set_temp_download_file(dir.file("plain/tmp/update.tmp").c_str()), 0);
    EXPECT_STREQ(bad.temp_download_file, dir.file("plain/tmp/update.tmp").c_str());
    EXPECT_EQ(bad.load_manifest(dir.file("missing.lst").c_str()), 0);
    EXPECT_STREQ(bad.manifest_file_name, dir.file("missing.lst").c_str());
    EXPECT_EQ(bad.load_exclude_list(dir.file("missing.lst").c_str()), 0);
    // Unlike the manifest name, which is kept after a failed load, the exclude list stays null
    // when its file cannot be read.
    EXPECT_EQ(bad.exclude_list, nullptr);

    // Two of the three names listed below exist under the destination, so loading counts 3 and
    // then prunes gone.txt to leave 2. The destination has to be set before the manifest is loaded
    // for this to work.
    write_file(dir.file("game/sub/a.txt"), "a");
    write_file(dir.file("game/sub/c/d.txt"), "d");
    std::string manifest_path = dir.file("m.lst");
    write_file(manifest_path, manifest_line(HASH_A, 1, "a.txt") +
                                  manifest_line(HASH_A, 1, "gone.txt") +
                                  manifest_line(HASH_A, 1, "c/d.txt"));
    EXPECT_EQ(u.load_manifest(manifest_path.c_str()), 1);
    EXPECT_EQ(u.stats.local_manifest_initial_entry_count, 3);
    EXPECT_EQ(u.stats.local_manifest_pruned_entry_count, 2);
    EXPECT_EQ(u.manifest.find("gone.txt"), nullptr);

    // The line starting with # is not counted, so this file yields one entry. The space inside the
    // name belongs to it.
    write_file(dir.file("x.lst"), "# none\nskip me.txt\n");
    EXPECT_EQ(u.load_exclude_list(dir.file("x.lst").c_str()), 1);
    EXPECT_EQ(
        h.messages,
        (std::vector<std::string>{
            "Loaded 3 entries from current manifest file '" + manifest_path + "'.",
            "Some files were deleted.  Only 2 entries remain.",
            "Loaded 1 entries from current exclude manifest file '" + dir.file("x.lst") + "'."}));

    /* Without verbose the loads say nothing. */
    harness quiet_h;
    kvu_updater quiet;
    attach(quiet, quiet_h);
    quiet.set_destination_path(dir.file("game/sub").c_str());
    EXPECT_EQ(quiet.load_manifest(manifest_path.c_str()), 1);
    EXPECT_EQ(quiet.load_exclude_list(dir.file("x.lst").c_str()), 1);
    EXPECT_TRUE(quiet_h.messages.empty());
}

TEST(UpdaterSetUp, ManifestWithSyntaxErrorStopsTheAttempt) {
    diag_mask_guard guard(~0);
    temp_dir dir;
    write_file(dir.file("m.lst"), "not a record\n");
    kvu_updater u;
    EXPECT_EQ(u.load_manifest(dir.file("m.lst").c_str()), 0);
}

TEST(UpdaterRunChecks, MissingSetUpGivesItsResultCodeInOrder) {
    harness h;
    kvu_updater u;
    attach(u, h);
    EXPECT_EQ(u.run_update("127.0.0.1", "/root", "list.gz"), update_no_manifest_file);
    // The fields are set directly rather than through the setters, so each step removes exactly
    // one obstacle and the next check in the sequence answers.
    u.manifest_file_name = strdup("m.lst");
    EXPECT_EQ(u.run_update("127.0.0.1", "/root", "list.gz"), update_no_temp_file);
    u.temp_download_file = strdup("tmp/update.tmp");
    EXPECT_EQ(u.run_update("127.0.0.1", "/root", "list.gz"), update_no_destination);
    EXPECT_EQ(h.messages, (std::vector<std::string>{
                              "No manifest filename set.", "No temporary download filename set.",
                              "No destination path set to store downloaded files."}));
    EXPECT_TRUE(h.requests.empty());
}

TEST(UpdaterCompare, NeedsUpdateAndExclusionRules) {
    temp_dir dir;
    harness h;
    kvu_updater u;
    attach(u, h);
    u.verbose = 1;
    kvu_file_manifest_entry *known = kvu_new_manifest_entry("game.dll", HASH_A, 100);
    // The record is freed right after this call while the comparisons below still find it, so the
    // manifest must hold its own copy.
    u.manifest.update_entry(known);
    kvu_free_manifest_entry(known);
    // Names in the exclude list are matched byte for byte. The trailing space on the second line
    // is part of the name: "sub/skip.txt " is excluded and "sub/skip.txt" is not.
    write_file(dir.file("x.lst"), "Skip.txt\nsub/skip.txt \n");
    ASSERT_EQ(u.load_exclude_list(dir.file("x.lst").c_str()), 1);
    // Drops the message about loading the exclude list, so that index 0 below is the first
    // comparison message.
    h.messages.clear();

    // The last two columns are independent: Skip.txt is excluded and still reported as needing an
    // update. A hash that differs only in letter case counts as a change, and so does a name.
    struct {
        const char *name;
        int32_t size;
        const char *hash;
        int needs;
        int excluded;
    } cases[] = {
        {"game.dll", 100, HASH_A, 0, 0},
        {"game.dll", 100, "0123456789ABCDEF0123456789abcdef", 1, 0},
        {"game.dll", 101, HASH_A, 1, 0},
        {"Game.dll", 100, HASH_A, 1, 0},
        {"new.dll", 1, HASH_A, 1, 0},
        {"Skip.txt", 1, HASH_A, 1, 1},
        {"skip.txt", 1, HASH_A, 1, 0},
        {"sub/skip.txt", 1, HASH_A, 1, 0},
        {"sub/skip.txt ", 1, HASH_A, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvu_file_manifest_entry *r = kvu_new_manifest_entry(c.name, c.hash, c.size);
        EXPECT_EQ(u.needs_update(r), c.needs);
        EXPECT_EQ(u.is_excluded(r), c.excluded);
        kvu_free_manifest_entry(r);
    }
    EXPECT_EQ(h.messages[0], "Expected      100, 0123456789ABCDEF0123456789abcdef");
    EXPECT_EQ(h.messages[1], std::string("Previous      100, ") + HASH_A + " - file 'game.dll'");
    EXPECT_EQ(h.messages[2], std::string("Expected      101, ") + HASH_A);
    EXPECT_EQ(h.messages[4], "File 'Game.dll' missing, should update.");
    // The matching record is silent, the two changed ones give an Expected and a Previous line
    // each, and the six unknown names give one line each: 0 + 4 + 6 = 10. The exclusion checks add
    // nothing.
    EXPECT_EQ(h.messages.size(), 10u);
}

TEST(UpdateFiles, PlacesFilesAndCountsEveryKindOfFailure) {
    diag_mask_guard guard(~0);
    temp_dir dir;
    std::string dest = dir.file("game");
    write_file(dest + "/data/b.bin", "old b");
    // A mode that a newly created file would hardly get by default, so finding it again later
    // shows that it was carried over from the old file.
    chmod((dest + "/data/b.bin").c_str(), 0751);
    write_file(dest + "/failing.txt", "old failing");
    // A directory with a file in it cannot be removed like an old version of a file, which makes
    // placing dir_in_way fail.
    write_file(dest + "/dir_in_way/keep.txt", "keep");
    write_file(dir.file("m.lst"),
               manifest_line(HASH_A, 5, "data/b.bin") + manifest_line(HASH_A, 11, "failing.txt"));
    // Longer than the 255 bytes that common file systems allow for one path component, so creating
    // this directory fails.
    std::string long_dir(300, 'd');

    harness h;
    kvu_updater u;
    attach(u, h);
    u.server_port = 8123;
    ASSERT_EQ(u.set_destination_path(dest.c_str()), 1);
    ASSERT_EQ(u.set_temp_download_file(dir.file("tmp/update.tmp").c_str()), 1);
    ASSERT_EQ(u.load_manifest(dir.file("m.lst").c_str()), 1);
    // The space is escaped in the request but stays a space in the saved name. failing.txt gets no
    // body here on purpose, which makes its download fail.
    h.files["/root/a%20file.txt"] = "new a";
    h.files["/root/data/b.bin"] = "new b contents";
    h.files["/root/dir_in_way"] = "cannot land";
    h.files["/root/vanish.txt"] = "gone before rename";

    record_list list;
    list.add("a file.txt", 5);
    list.add("data/b.bin", 14, HASH_B);
    list.add("failing.txt", 20);
    // Names that would leave the destination: by climbing, as an absolute path with either slash,
    // through a drive prefix, or by going down first and then up too far. a/../../x.dll ends one
    // level above the destination.
    const char *outside[] = {"../x.dll",           "/x.dll", "\\x.dll", "c:x.dll", "a/../../x.dll",
                             "sub\\..\\..\\y.dll", ".."};
    for (const char *name : outside)
        list.add(name, 1000);
    list.add((long_dir + "/f.txt").c_str(), 7);
    list.add("dir_in_way", 3);
    list.add("vanish.txt", 2);
    h.vanish.push_back("/root/vanish.txt");

    // Eleven of the thirteen records fail, yet the run returns update_ok. Failures of single files
    // show up in the counters and messages, not in the result.
    EXPECT_EQ(u.update_files("127.0.0.1", "/root", &list.array), update_ok);

    EXPECT_EQ(read_file(dest + "/a file.txt"), "new a");
    EXPECT_EQ(read_file(dest + "/data/b.bin"), "new b contents");
#ifndef _WIN32 /* Windows files carry no POSIX mode bits to keep */
    EXPECT_EQ(mode_of(dest + "/data/b.bin"), 0751);
#endif
    // The old version survives a failed download, because the new data goes to the temporary file
    // first.
    EXPECT_EQ(read_file(dest + "/failing.txt"), "old failing");
    EXPECT_EQ(read_file(dest + "/dir_in_way/keep.txt"), "keep");
    EXPECT_FALSE(file_exists(dest + "/vanish.txt"));
    EXPECT_FALSE(file_exists(dir.file("x.dll")));
    EXPECT_FALSE(file_exists(dir.file("y.dll")));
    EXPECT_FALSE(file_exists("/x.dll"));

    /* Refused names never reach the server; the others go to the set port. */
    EXPECT_EQ(h.requests, (std::vector<std::string>{"/root/a%20file.txt", "/root/data/b.bin",
                                                    "/root/failing.txt", "/root/dir_in_way",
                                                    "/root/vanish.txt"}));
    EXPECT_EQ(h.ports, std::vector<int32_t>(5, 8123));

    const kvu_update_stats &s = u.stats;
    EXPECT_EQ(s.expected_download_file_count, 13);
    EXPECT_EQ(s.successfully_saved_file_count, 2);
    EXPECT_EQ(s.failed_download_file_count, 1);
    // The seven outside names, the overlong directory, the directory in the way and the vanished
    // temporary file.
    EXPECT_EQ(s.failed_save_file_count, 7 + 1 + 1 + 1);
    EXPECT_EQ(s.expected_download_byte_count, 5 + 14 + 20 + 7000 + 7 + 3 + 2);
    // Refused records add nothing here, so the 7000 and the 7 are absent. The failed download (20)
    // and the two files that could not be placed (3 and 2) do count, at their listed sizes: 44 in
    // total.
    EXPECT_EQ(s.current_download_byte_count, 5 + 14 + 20 + 3 + 2);
    EXPECT_EQ(s.saved_bytes, 5 + 14);
    for (const char *name : outside)
        EXPECT_EQ(
            h.count(std::string("Unable to update file '") + name + "' - cannot create directory."),
            1)
            << name;
    EXPECT_EQ(h.count("Unable to update file '" + long_dir + "/f.txt' - cannot create directory."),
              1);
    EXPECT_EQ(h.count("Unable to update file 'failing.txt' - download failed."), 1);
    EXPECT_EQ(h.count("Unable to update file 'dir_in_way' - cannot remove old version."), 1);
    EXPECT_EQ(h.count("Unable to update file 'vanish.txt' - cannot write new version."), 1);

    /* The manifest on disk now records exactly what was placed, newest first. */
    EXPECT_EQ(read_file(dir.file("m.lst")),
              std::string("# This is an automatically generated file - do not modify\n"
                          "# It contains a list of the files currently managed by the\n"
                          "# updater.  Changing or deleting it may cause your next\n"
                          "# update to download far more things than it needs.\n\n") +
                  manifest_line(HASH_A, 5, "a file.txt") + manifest_line(HASH_B, 14, "data/b.bin") +
                  manifest_line(HASH_A, 11, "failing.txt"));
    EXPECT_EQ(u.manifest_dirty, 0);
}

TEST(UpdateFiles, UnwriteablePlacesStopTheRunBeforeAnyDownload) {
    temp_dir dir;
    write_file(dir.file("plain"), "x");
    record_list list;
    list.add("a.txt", 1);
    struct {
        const char *temp;
        const char *dest;
        int32_t result;
        const char *message;
    } cases[] = {
        {nullptr, "game", update_no_temp_file, "No temporary download filename set."},
        {"plain/tmp/update.tmp", "game", update_not_writeable, "Temporary file unwriteable."},
        {"tmp/update.tmp", nullptr, update_no_destination,
         "No destination path set to store downloaded files."},
        {"tmp/update.tmp", "plain", update_not_writeable,
         "Download base path appears to be unwriteable."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        harness h;
        kvu_updater u;
        attach(u, h);
        h.files["/r/a.txt"] = "a";
        // Set directly, because the setter would already fail on the bad path; here update_files
        // has to find the problem itself.
        if (c.temp != nullptr)
            u.temp_download_file = strdup(dir.file(c.temp).c_str());
        if (c.dest != nullptr)
            u.destination_path = strdup(dir.file(c.dest).c_str());
        u.manifest_file_name = strdup(dir.file("m.lst").c_str());
        EXPECT_EQ(u.update_files("127.0.0.1", "/r", &list.array), c.result);
        EXPECT_EQ(h.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(h.requests.empty());
        // A run stopped this early must not count its record under any outcome, neither as saved
        // nor as failed.
        EXPECT_EQ(u.stats.successfully_saved_file_count + u.stats.failed_download_file_count +
                      u.stats.failed_save_file_count,
                  0);
    }
}

TEST(UpdateFiles, EmptyDestinationMeansTheCurrentDirectory) {
    temp_dir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // The working directory belongs to the whole process, so it must be put back before any check
    // can leave the test early.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    harness h;
    // Declared outside the block so the result can be checked after the working directory is
    // restored. The block also destroys the updater while its relative paths still point into the
    // temporary directory.
    int32_t result;
    {
        kvu_updater u;
        attach(u, h);
        u.set_destination_path("");
        u.set_temp_download_file("tmp/update.tmp");
        write_file("m.lst", "");
        u.load_manifest("m.lst");
        h.files["/r/data/a.bin"] = "payload";
        record_list list;
        list.add("data/a.bin", 7);
        result = u.update_files("127.0.0.1", "/r", &list.array);
    }
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(result, update_ok);
    EXPECT_EQ(read_file(dir.file("data/a.bin")), "payload");
    EXPECT_EQ(read_file(dir.file("m.lst")).find("data/a.bin") != std::string::npos, true);
}

TEST(UpdateFiles, ProgressReportsListedBytes) {
    temp_dir dir;
    harness h;
    kvu_updater u;
    attach(u, h);
    u.set_destination_path(dir.file("game").c_str());
    u.set_temp_download_file(dir.file("tmp/update.tmp").c_str());
    write_file(dir.file("m.lst"), "");
    u.load_manifest(dir.file("m.lst").c_str());
    h.files["/r/one"] = std::string(10, '1');
    h.files["/r/two"] = std::string(4, '2');
    record_list list;
    list.add("one", 100);
    list.add("two", 50);
    ASSERT_EQ(u.update_files("h", "/r", &list.array), update_ok);
    EXPECT_EQ(h.transfer, (std::vector<std::pair<int32_t, int32_t>>{
                              {0, 10}, {5, 10}, {10, 10}, {0, 4}, {2, 4}, {4, 4}}));
    // While a file is arriving its real bytes count; once complete it counts at its listed size.
    // "one" goes 0, 5, then 100 although its body has 10 bytes, and "two" continues from there
    // with 100, 102 and 150.
    EXPECT_EQ(h.overall, (std::vector<std::pair<double, double>>{
                             {0, 150}, {5, 150}, {100, 150}, {100, 150}, {102, 150}, {150, 150}}));
    // The listed sizes, 100 + 50, and not the 14 bytes that the bodies hold.
    EXPECT_EQ(u.stats.downloaded_bytes, 150);
    EXPECT_EQ(u.current_file_bytes, 0.0);
}

TEST(UpdateFiles, ManifestIsSavedOnlyAfterTenSecondsAndAtTheEnd) {
    /* The same timeline today and across 2^31 seconds (January 2038), where
     * a 32-bit clock wraps and its sums overflow. */
    for (int64_t base : {int64_t(1000), int64_t(INT32_MAX) - 20, int64_t(1) << 33}) {
        SCOPED_TRACE(base);
        temp_dir dir;
        harness h;
        kvu_updater u;
        attach(u, h);
        u.verbose = 1;
        u.set_destination_path(dir.file("game").c_str());
        u.set_temp_download_file(dir.file("tmp/update.tmp").c_str());
        write_file(dir.file("m.lst"), "");
        u.load_manifest(dir.file("m.lst").c_str());
        for (const char *name : {"f1", "f2", "f3", "f4"})
            h.files[std::string("/r/") + name] = "body";
        /*
         * f1 is checked clean at +5 and placed, so the first save comes at +16
         * (f2's middle report), the next at +27 (f4's first report), then at the end.
         */
        h.times["/r/f1"] = {base + 5, base + 5};
        h.times["/r/f2"] = {base + 15, base + 16};
        h.times["/r/f3"] = {base + 20, base + 26};
        h.times["/r/f4"] = {base + 27, base + 27};
        record_list list;
        for (const char *name : {"f1", "f2", "f3", "f4"})
            list.add(name, 4);
        // The previous pass left the clock at its own base + 27, so it has to be reset before each
        // run.
        fake_now = base;
        ASSERT_EQ(u.update_files("h", "/r", &list.array), update_ok);
        // Exactly ten seconds is not enough: +15 is ten after +5 and +26 is ten after +16, and
        // neither saves, while +16 and +27 do. With the middle base, +16 plus ten is INT32_MAX +
        // 6, which a 32-bit sum could not hold.
        EXPECT_EQ(h.saves_after_progress, (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2}));
        EXPECT_EQ(h.count("Saving file manifest."), 2);
        EXPECT_EQ(h.count("Saving file manifest due to completion."), 1);
        EXPECT_EQ(u.last_manifest_save_time, base + 27);
        // f4 is placed after the last timed save, so finding four entries on disk shows that the
        // save at completion wrote it.
        kvu_file_manifest saved;
        EXPECT_EQ(saved.read_file(dir.file("m.lst").c_str()), 4);
    }
}

TEST(UpdateFiles, NothingPlacedMeansNoSave) {
    temp_dir dir;
    harness h;
    kvu_updater u;
    attach(u, h);
    // Needed for the message count below to mean something: a save at completion announces itself
    // when verbose is set.
    u.verbose = 1;
    u.set_destination_path(dir.file("game").c_str());
    u.set_temp_download_file(dir.file("tmp/update.tmp").c_str());
    const std::string before = manifest_line(HASH_A, 1, "kept-as-is");
    write_file(dir.file("m.lst"), before);
    // Names the manifest without loading it, so the one in memory is empty. A needless save would
    // then replace the file's line, and the comparison at the end would notice.
    u.manifest_file_name = strdup(dir.file("m.lst").c_str());
    record_list list;
    list.add("a", 1);
    list.add("b", 1);
    EXPECT_EQ(u.update_files("h", "/r", &list.array), update_ok);
    EXPECT_EQ(u.stats.failed_download_file_count, 2);
    EXPECT_EQ(u.stats.successfully_saved_file_count, 0);
    EXPECT_EQ(h.count("Saving file manifest due to completion."), 0);
    EXPECT_EQ(read_file(dir.file("m.lst")), before);
}

// Writes to stderr because a death test matches the child process's stderr; messages collected in
// a harness would be lost with the child.
static void print_message(void *, const char *text) {
    fprintf(stderr, "%s\n", text);
}

TEST(UpdateFilesDeathTest, UnsaveableManifestEndsTheProcess) {
    // The threadsafe style starts the test program afresh for the child instead of continuing from
    // a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir dir;
    auto run = [&] {
        diag_set_mask(~0);
        kvu_updater u;
        harness h;
        attach(u, h);
        u.message_callback = print_message;
        u.set_destination_path(dir.file("game").c_str());
        u.set_temp_download_file(dir.file("tmp/update.tmp").c_str());
        // The directory does not exist, so the download succeeds and the save of the manifest
        // afterwards is what fails.
        u.manifest_file_name = strdup(dir.file("no/such/dir/m.lst").c_str());
        h.files["/r/a"] = "a";
        record_list list;
        list.add("a", 1);
        u.update_files("h", "/r", &list.array);
        // Reached only if update_files returns. Status 0 then fails the expectation of status 1.
        _exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                "Error - unable to save manifest file.  Bailing out.");
}

/* Which hash texts are checked as SHA-256: with a publisher's key every
 * record must be one (any other is refused before it is fetched); without a
 * key 64-hex texts are checked by default and taken as opaque labels when the
 * build turns that off (a server whose 64-hex labels are another digest). */
TEST(UpdateFiles, Sha256LabelsAreCheckedByKeyOrSetting) {
    const std::string body = "game data";
    // Has to be the SHA-256 of body, in lowercase; if body changes, this text and the uppercase
    // one below must change with it.
    const std::string right = "f0b21bf007b642ee3fcfaaa207ceeec9e5d57f74d6cc7d1d63c2d7d200994048";
    const std::string wrong(64, 'c');
    const std::string upper = "F0B21BF007B642EE3FCFAAA207CEEEC9E5D57F74D6CC7D1D63C2D7D200994048";
    const std::string label = HASH_A;
    static const unsigned char key[32] = {1};
    // A wrong digest costs one request, since the mismatch shows only once the data has arrived,
    // while a text of the wrong form under a key costs none. The key overrides sha256_labels = 0,
    // as the case with the wrong digest shows. The uppercase digest is refused under a key
    // although its digits are right.
    const struct {
        bool with_key;
        int32_t sha256_labels;
        const std::string &hash;
        int32_t placed;
        size_t requests;
    } cases[] = {
        {false, 1, right, 1, 1}, {false, 1, wrong, 0, 1}, {false, 0, wrong, 1, 1},
        {false, 1, label, 1, 1}, {true, 0, right, 1, 1},  {true, 0, wrong, 0, 1},
        {true, 1, wrong, 0, 1},  {true, 1, label, 0, 0},  {true, 1, upper, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.with_key) + std::to_string(c.sha256_labels) + c.hash);
        temp_dir dir;
        harness h;
        kvu_updater u;
        attach(u, h);
        u.list_public_key = c.with_key ? key : nullptr;
        u.sha256_labels = c.sha256_labels;
        u.set_destination_path(dir.file("game").c_str());
        u.set_temp_download_file(dir.file("tmp/update.tmp").c_str());
        write_file(dir.file("m.lst"), "");
        u.load_manifest(dir.file("m.lst").c_str());
        h.files["/r/f"] = body;
        /* Like the downloader: every body block goes to on_file_body too. */
        u.fetcher.transfer = [](void *user_data, kvu_file_fetcher *f, const char *host,
                                int32_t port, const char *path, const char *output_file) {
            // The lambda has to convert to a plain function pointer and so cannot capture h; the
            // harness comes in through user_data instead.
            harness *hp = static_cast<harness *>(user_data);
            const std::string &bytes = hp->files[path];
            // Feeds the body to the updater before scripted_transfer records the request. The
            // wrong digests still expect one request, so the refusal has to come after the
            // transfer and not from this call.
            if (!kvu_file_fetch_body(f, bytes.data(), int32_t(bytes.size())))
                return 0;
            return scripted_transfer(user_data, f, host, port, path, output_file);
        };
        record_list list;
        list.add("f", int32_t(body.size()), c.hash.c_str());
        ASSERT_EQ(u.update_files("h", "/r", &list.array), update_ok);
        EXPECT_EQ(u.stats.successfully_saved_file_count, c.placed);
        EXPECT_EQ(file_exists(dir.file("game/f")), c.placed == 1);
        EXPECT_EQ(h.requests.size(), c.requests);
        // A record refused for the form of its hash is reported with the same directory message as
        // an outside name, and counts as a failed save rather than a failed download.
        if (c.requests == 0) {
            EXPECT_EQ(h.count("Unable to update file 'f' - cannot create directory."), 1);
            EXPECT_EQ(u.stats.failed_save_file_count, 1);
        }
    }
}
