/*
 * File manifest: the record-line parser and its diagnostics, reading,
 * pruning, updating and saving manifests, the exclude list, and the promise
 * that a save interrupted at any moment leaves a whole manifest behind.
 */
#include "manifest/file_manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

// Checks how manifests and exclude lists are parsed, changed and written back, including what is
// left on disk when a save is cut short. Most tests write a list into a temporary directory, read
// it into a kvu_file_manifest, and compare the linked entries, the name index and the saved bytes.
// The save tests fork a child that is stopped at a chosen step, killed at varying moments or
// refused disk space, while the parent reads what remains. Diagnostics go to standard output
// through a global mask, so tests set it with a scoped guard and capture the output.
const char HEADER[] = "# This is an automatically generated file - do not modify\n"
                      "# It contains a list of the files currently managed by the\n"
                      "# updater.  Changing or deleting it may cause your next\n"
                      "# update to download far more things than it needs.\n"
                      "\n";

// Both hashes are 32 characters long, and the length sums in later tests count on that.
const char HASH_A[] = "0123456789abcdef0123456789abcdef";
const char HASH_B[] = "fedcba9876543210fedcba9876543210";

// Sets the diagnostic mask for one scope. saved is initialised before the constructor body changes
// the mask, and guards can be nested, each restoring what it found. A mask of 0 shows everything
// and ~0 hides everything.
struct diag_mask_guard {
    int32_t saved = diag_mask;
    explicit diag_mask_guard(int32_t mask) { diag_set_mask(mask); }
    ~diag_mask_guard() { diag_set_mask(saved); }
};

// Follows next from the given entry, so the result shows the list's order; a null list gives an
// empty vector.
std::vector<std::string> names_of(const kvu_file_manifest_entry *e) {
    std::vector<std::string> names;
    for (; e != nullptr; e = e->next)
        names.push_back(e->file_name);
    return names;
}

// Builds a line the way save_file lays it out, with the size right-aligned in ten columns: 5 is
// written as nine blanks and a 5.
std::string record_line(const char *hash, int size, const char *name) {
    char size_field[16];
    snprintf(size_field, sizeof size_field, "%10d", size);
    return std::string(hash) + " " + size_field + " " + name + "\n";
}

} // namespace

// ok and record are separate because blank lines and comments are accepted without producing a
// record. reason is set only for the lines that must be refused.
struct parse_case {
    const char *line;
    int ok;
    bool record;
    const char *hash;
    int32_t size;
    const char *name;
    const char *reason; /* diagnostic reason on failure */
};

TEST(ManifestLine, ParsesAndRejectsAsTheFormatSays) {
    // The table fixes these rules: the hash word needs ten lower-case hex digits at its start,
    // after which other characters may follow. The size is read up to its first non-digit, so 12kb
    // is 12 and a lone plus sign is 0, while -x is refused. The name runs to the end of the line,
    // with inner and trailing blanks and a carriage return kept.
    const parse_case cases[] = {
        {"", 1, false, nullptr, 0, nullptr, nullptr},
        {"  # a comment", 1, false, nullptr, 0, nullptr, nullptr},
        {" \t ", 1, false, nullptr, 0, nullptr, nullptr},
        {"0123456789abcdef 123 data/a.bin", 1, true, "0123456789abcdef", 123, "data/a.bin",
         nullptr},
        {" \t0123456789 7\tname", 1, true, "0123456789", 7, "name", nullptr},
        {"0123456789xyz 1 n", 1, true, "0123456789xyz", 1, "n", nullptr},
        {"0123456789abcdef -5 neg", 1, true, "0123456789abcdef", -5, "neg", nullptr},
        {"0123456789abcdef + plus", 1, true, "0123456789abcdef", 0, "plus", nullptr},
        {"0123456789abcdef 12kb x", 1, true, "0123456789abcdef", 12, "x", nullptr},
        {"0123456789abcdef 5 my game  file.txt  ", 1, true, "0123456789abcdef", 5,
         "my game  file.txt  ", nullptr},
        {"0123456789abcdef 5 a.txt\r", 1, true, "0123456789abcdef", 5, "a.txt\r", nullptr},
        {"0123456789ABCDEF 5 upper-after-ten", 1, true, "0123456789ABCDEF", 5, "upper-after-ten",
         nullptr},
        {"ABCDEF0123456789 5 upper", 0, false, nullptr, 0, nullptr,
         " - bad or missing hash field for line:"},
        {"012345678 5 nine", 0, false, nullptr, 0, nullptr,
         " - bad or missing hash field for line:"},
        {"0123456", 0, false, nullptr, 0, nullptr, " - bad or missing hash field for line:"},
        {"0123456789abcdef", 0, false, nullptr, 0, nullptr,
         " - bad or missing file size for line:"},
        {"0123456789abcdef abc name", 0, false, nullptr, 0, nullptr,
         " - bad or missing file size for line:"},
        {"0123456789abcdef -x name", 0, false, nullptr, 0, nullptr,
         " - bad or missing file size for line:"},
        /* Spellings that name the same file are read as the plain name. */
        {"0123456789abcdef 3 ./c.txt", 1, true, "0123456789abcdef", 3, "c.txt", nullptr},
        {"0123456789abcdef 3 a//b/.//./c", 1, true, "0123456789abcdef", 3, "a/b/c", nullptr},
        {"0123456789abcdef 3 //abs", 1, true, "0123456789abcdef", 3, "/abs", nullptr},
        {"0123456789abcdef 3 a/.", 1, true, "0123456789abcdef", 3, "a/.", nullptr},
        {"0123456789abcdef 3 a/../b", 1, true, "0123456789abcdef", 3, "a/../b", nullptr},
        {"0123456789abcdef 12", 0, false, nullptr, 0, nullptr, " - missing file name for line:"},
        {"0123456789abcdef 12  \t ", 0, false, nullptr, 0, nullptr,
         " - missing file name for line:"},
    };
    diag_mask_guard guard(0);
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.line);
        // Starts as a pointer that is neither null nor usable, so the null checks pass only if the
        // parser clears the output itself for comments and refused lines.
        kvu_file_manifest_entry *record = reinterpret_cast<kvu_file_manifest_entry *>(1);
        captured_stdout out;
        int32_t ok = parse_manifest_line(c.line, "file manifest", &record);
        std::string printed = out.text();
        EXPECT_EQ(ok, c.ok);
        // An ASSERT and not an EXPECT, because the lines below follow the pointer.
        ASSERT_EQ(record != nullptr, c.record);
        if (c.record) {
            EXPECT_STREQ(record->hash, c.hash);
            EXPECT_EQ(record->size, c.size);
            EXPECT_STREQ(record->file_name, c.name);
            EXPECT_EQ(record->next, nullptr);
            kvu_free_manifest_entries(record);
        }
        /* The quoted line is outside text: its tabs are shown escaped. */
        std::string shown;
        for (const char *p = c.line; *p != '\0'; p++)
            shown += *p == '\t' ? std::string("\\x09") : std::string(1, *p);
        // A refused line prints two lines, the reason and then the offending text; an accepted one
        // prints nothing even though every diagnostic is shown.
        if (c.reason != nullptr)
            EXPECT_EQ(printed, std::string("Syntax error in file manifest") + c.reason + "\n" +
                                   shown + "\n");
        else
            EXPECT_EQ(printed, "");
    }
}

TEST(ManifestLine, HugeSizesAndLongLinesDoNotBreakTheParser) {
    diag_mask_guard guard(~0);
    kvu_file_manifest_entry *record = nullptr;
    // The number does not fit 32 bits. Only the success and the name are checked, so the size
    // stored for such a line is not promised here.
    EXPECT_EQ(parse_manifest_line("0123456789abcdef 99999999999999999999 big", "downloaded data",
                                  &record),
              1);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->file_name, "big");
    kvu_free_manifest_entries(record);

    /* A hash word longer than a bounded string keeps its first 5999 characters. */
    std::string line = "0123456789" + std::string(7000, 'a') + " 1 n";
    // The hash word has 7010 characters. The excess is skipped and not taken for the next field,
    // so the size and the name are still found.
    ASSERT_EQ(parse_manifest_line(line.c_str(), "downloaded data", &record), 1);
    EXPECT_EQ(strlen(record->hash), 5999u);
    EXPECT_STREQ(record->file_name, "n");
    kvu_free_manifest_entries(record);
}

TEST(ManifestFile, ReadsRecordsInOrderSkippingCommentsAndBlanks) {
    temp_dir dir;
    // Blank lines, a line holding only a tab and an indented comment are mixed in; none of them
    // counts towards the returned number of records.
    std::string text = std::string(HEADER) + "  # comment after blanks\n\n" + "\t\n" +
                       record_line(HASH_A, 10, "b.txt") + "0123456789abcdef0000 3 my file.txt\r\n" +
                       record_line(HASH_B, 123, "a.txt");
    write_file(dir.file("m.lst"), text);
    kvu_file_manifest m;
    EXPECT_EQ(m.read_file(dir.file("m.lst").c_str()), 3);
    // The second line ends in a carriage return and a line feed, yet the name comes out without
    // either. The file reader removes the carriage return, since parse_manifest_line on its own
    // would keep it.
    EXPECT_EQ(names_of(m.entries), (std::vector<std::string>{"b.txt", "my file.txt", "a.txt"}));
    ASSERT_NE(m.find("a.txt"), nullptr);
    EXPECT_EQ(m.find("a.txt")->size, 123);
    EXPECT_STREQ(m.find("a.txt")->hash, HASH_B);
    // Look-up is case-sensitive, so a.txt is not found as A.txt.
    EXPECT_EQ(m.find("A.txt"), nullptr);
    // The index must hold as many entries as the list, or find and the list would disagree.
    EXPECT_EQ(m.index.count, 3);
}

TEST(ManifestFile, MissingFileAndBadLinesFail) {
    diag_mask_guard guard(0);
    temp_dir dir;
    kvu_file_manifest missing;
    // A missing file gives -1, which keeps it apart from an empty manifest with a count of 0.
    EXPECT_EQ(missing.read_file(dir.file("none.lst").c_str()), -1);

    write_file(dir.file("bad.lst"), record_line(HASH_A, 1, "first") + "ABCDEF0123 1 second\n" +
                                        record_line(HASH_A, 1, "third"));
    kvu_file_manifest bad;
    captured_stdout out;
    // Reading stops at the first bad line. The result is -1, but the records before it stay in the
    // list and the ones after it are never reached, so a caller must go by the return value and
    // not by the entries.
    EXPECT_EQ(bad.read_file(dir.file("bad.lst").c_str()), -1);
    EXPECT_EQ(out.text(), "Syntax error in file manifest - bad or missing hash field for line:\n"
                          "ABCDEF0123 1 second\n");
    EXPECT_EQ(names_of(bad.entries), std::vector<std::string>{"first"});
}

TEST(ManifestFile, OverlongLinesAndNulBytesSplitLinesWithoutOverrun) {
    diag_mask_guard guard(~0);
    temp_dir dir;
    /* The 1023 characters that fit form a record; the rest is a line of its own. */
    std::string long_name(1500, 'n');
    write_file(dir.file("long.lst"), record_line(HASH_A, 1, long_name.c_str()));
    kvu_file_manifest m;
    // The second piece of the line is a run of n characters, which is not a valid hash, and so the
    // read as a whole fails.
    EXPECT_EQ(m.read_file(dir.file("long.lst").c_str()), -1);
    ASSERT_NE(m.entries, nullptr);
    // The fixed part is 32 characters of hash plus 12 for the blank, the ten-column size and the
    // blank. That is 44, which leaves 979 characters of the name.
    EXPECT_EQ(strlen(m.entries->file_name), 1023u - (strlen(HASH_A) + 12));

    // The explicit length 4 is needed to get the NUL byte into the string; built without it, the
    // string would stop at the x.
    write_file(dir.file("nul.lst"), record_line(HASH_A, 1, "ab") + std::string("# x\0", 4) +
                                        record_line(HASH_B, 2, "cd"));
    kvu_file_manifest n;
    // The NUL ends the comment like a line break would, so the record after it is read and not
    // swallowed by the comment.
    EXPECT_EQ(n.read_file(dir.file("nul.lst").c_str()), 2);
    EXPECT_EQ(names_of(n.entries), (std::vector<std::string>{"ab", "cd"}));
}

TEST(ManifestFile, SaveWritesHeaderAndRecordsNewestFirst) {
    diag_mask_guard guard(0);
    temp_dir dir;
    write_file(dir.file("m.lst"), record_line(HASH_A, 5, "one") + record_line(HASH_A, 6, "two"));
    kvu_file_manifest m;
    ASSERT_EQ(m.read_file(dir.file("m.lst").c_str()), 2);
    kvu_file_manifest_entry *first = kvu_new_manifest_entry("new 1.bin", HASH_B, 123);
    kvu_file_manifest_entry *second = kvu_new_manifest_entry("dir/new2.bin", "0123456789", 2000000);
    kvu_file_manifest_entry *again = kvu_new_manifest_entry("two", HASH_B, 7);
    // Unknown names are put at the head of the list, so the later one comes out first. A known
    // name such as "two" keeps its place and only gets the new hash and size.
    EXPECT_EQ(m.update_entry(first), 1);
    EXPECT_EQ(m.update_entry(second), 1);
    EXPECT_EQ(m.update_entry(again), 1);
    // The records are freed while the manifest is still in use: update_entry makes its own copy
    // and the caller keeps ownership of what it passed in.
    kvu_free_manifest_entry(first);
    kvu_free_manifest_entry(second);
    kvu_free_manifest_entry(again);

    captured_stdout out;
    // A short hash is reported but does not stop the save: the result is 1 and the record is
    // written with its ten characters.
    EXPECT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    EXPECT_EQ(out.text(), "Error in kvu_file_manifest::save_file(), file 'dir/new2.bin' had short "
                          "hash len of 10.\n\n");
    std::string expected = std::string(HEADER) + "0123456789 " + "   2000000 dir/new2.bin\n" +
                           HASH_B + "        123 new 1.bin\n" + HASH_A + "          5 one\n" +
                           HASH_B + "          7 two\n";
    EXPECT_EQ(read_file(dir.file("m.lst")), expected);
    // The save writes to a second file beside the manifest, and none of it may be left after a
    // success.
    EXPECT_FALSE(file_exists(dir.file("m.lst.new")));

    kvu_file_manifest back;
    EXPECT_EQ(back.read_file(dir.file("m.lst").c_str()), 4);
    ASSERT_NE(back.find("new 1.bin"), nullptr);
    EXPECT_EQ(back.find("new 1.bin")->size, 123);
    EXPECT_STREQ(back.find("two")->hash, HASH_B);
}

TEST(ManifestFile, AcceptedVersionsSurviveASaveAndReadAsCommentsElsewhere) {
    diag_mask_guard guard(0);
    temp_dir dir;
    /* Several lines: the highest of each kind counts; malformed ones are comments. */
    write_file(dir.file("m.lst"), std::string(HEADER) +
                                      "# accepted-statement-version: 41\n"
                                      "# accepted-statement-version: 7\n"
                                      "# accepted-certificate-version: 3\n"
                                      "# accepted-certificate-version: 99x\n"
                                      "# accepted-statement-version: 1000000000000000000000\n"
                                      "#accepted-statement-version: 500\n" +
                                      record_line(HASH_A, 5, "one"));
    // Version lines are comments to the record parser, so the count is 1 although the file has
    // many more lines.
    kvu_file_manifest m;
    ASSERT_EQ(m.read_file(dir.file("m.lst").c_str()), 1);
    // 41 wins over the later 7. The 22-digit number and the line without a blank after the # are
    // ignored, as is 99x for the certificate, which leaves 3.
    EXPECT_EQ(m.accepted_statement_version, 41);
    EXPECT_EQ(m.accepted_certificate_version, 3);

    // Larger than 32 bits can hold, so a narrower type anywhere on the way to the file and back
    // would show.
    m.accepted_statement_version = 123456789012345LL;
    ASSERT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    // Each kind is written once, between the header and the records. The lower and malformed lines
    // of the original file are not carried over.
    EXPECT_EQ(read_file(dir.file("m.lst")), std::string(HEADER) +
                                                "# accepted-statement-version: 123456789012345\n"
                                                "# accepted-certificate-version: 3\n" +
                                                HASH_A + "          5 one\n");
    kvu_file_manifest back;
    ASSERT_EQ(back.read_file(dir.file("m.lst").c_str()), 1);
    EXPECT_EQ(back.accepted_statement_version, 123456789012345LL);
    EXPECT_EQ(back.accepted_certificate_version, 3);
    /* The record parser alone, as an older reader uses it, sees comments. */
    kvu_file_manifest_entry *record = nullptr;
    EXPECT_EQ(parse_manifest_line("# accepted-statement-version: 1", "file manifest", &record), 1);
    EXPECT_EQ(record, nullptr);
}

TEST(ManifestFile, DuplicateNamesAreKeptThroughReadAndSave) {
    diag_mask_guard guard(~0);
    temp_dir dir;
    std::string text;
    // The sizes run from 0 to 2999 under one name, so a lost or reordered duplicate would change
    // the saved text.
    for (int i = 0; i < 3000; i++)
        text += record_line(HASH_A, i, "same.dll");
    write_file(dir.file("dup.lst"), text);
    kvu_file_manifest m;
    EXPECT_EQ(m.read_file(dir.file("dup.lst").c_str()), 3000);
    EXPECT_NE(m.find("same.dll"), nullptr);
    ASSERT_EQ(m.save_file(dir.file("dup.lst").c_str()), 1);
    // Records that were read keep their file order on saving; only names added through
    // update_entry go to the front.
    EXPECT_EQ(read_file(dir.file("dup.lst")), HEADER + text);
    /* Pruning all of them keeps list and index in step. */
    EXPECT_EQ(m.prune_missing_files(dir.path.c_str()), 0);
    EXPECT_EQ(m.entries, nullptr);
    EXPECT_EQ(m.index.count, 0);
    EXPECT_EQ(m.find("same.dll"), nullptr);
}

TEST(ManifestFile, PruneKeepsPresentFilesAndDirectoriesInOrder) {
    temp_dir dir;
    write_file(dir.file("game/a.txt"), "a");
    write_file(dir.file("game/sub/c.txt"), "c");
    // A directory counts as present: pruning asks only whether something exists under the name.
    mkdir(dir.file("game/folder").c_str(), 0700);
    write_file(dir.file("m.lst"), record_line(HASH_A, 1, "a.txt") + record_line(HASH_A, 1, "gone") +
                                      record_line(HASH_A, 1, "folder") +
                                      record_line(HASH_A, 1, "sub/c.txt") +
                                      record_line(HASH_A, 1, "sub/gone"));
    kvu_file_manifest with_base;
    ASSERT_EQ(with_base.read_file(dir.file("m.lst").c_str()), 5);
    // Of the five records, a.txt, folder and sub/c.txt remain.
    EXPECT_EQ(with_base.prune_missing_files(dir.file("game").c_str()), 3);
    EXPECT_EQ(names_of(with_base.entries),
              (std::vector<std::string>{"a.txt", "folder", "sub/c.txt"}));
    EXPECT_EQ(with_base.find("gone"), nullptr);
    EXPECT_EQ(with_base.index.count, 3);

    /* An empty or null base checks each name relative to the current directory. */
    char saved[4096];
    // The current directory belongs to the whole process, so it is saved here and restored before
    // the results are checked.
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.file("game").c_str()), 0);
    kvu_file_manifest empty_base, null_base;
    empty_base.read_file(dir.file("m.lst").c_str());
    null_base.read_file(dir.file("m.lst").c_str());
    // The counts are kept in locals so that no check can end the test while the process is still
    // in the game directory.
    int32_t kept_empty = empty_base.prune_missing_files("");
    int32_t kept_null = null_base.prune_missing_files(nullptr);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(kept_empty, 3);
    EXPECT_EQ(kept_null, 3);
    EXPECT_EQ(names_of(empty_base.entries), names_of(with_base.entries));
}

TEST(ManifestFile, SaveToUnopenablePathFailsWithOneLineAndTheReasonBehindVerbose) {
    temp_dir dir;
    kvu_file_manifest m;
    std::string path = dir.file("no/such/dir/m.lst");
    const std::string line =
        "Error in kvu_file_manifest::save_file() - unable to save file '" + path + "'.\n";
    // Takes the system's own text and number for the error, so the expectation does not depend on
    // how the platform words it.
    const std::string reason = "Error in kvu_file_manifest::save_file() - " +
                               std::string(strerror(ENOENT)) + " (" + std::to_string(ENOENT) +
                               ").\n";
    /* A quiet attempt's mask hides levels 2 and 256; -v shows everything. */
    const struct {
        int32_t mask;
        std::string printed;
    } cases[] = {{DIAG_ERROR | DIAG_TRACE, line}, {0, line + reason}};
    // The result is 0 under both masks; the mask decides only whether the reason follows the
    // general line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        diag_mask_guard guard(c.mask);
        captured_stdout out;
        EXPECT_EQ(m.save_file(path.c_str()), 0);
        EXPECT_EQ(out.text(), c.printed);
    }
}

/* Extreme records: those that fit are saved and read back unchanged; those
 * that do not are refused by kvu_manifest_record_fits. */
TEST(ManifestFile, RecordsThatFitReadBackWholeAndOthersAreRefused) {
    const std::string hash64(64, 'a');
    /* "<hash> <size> <name>" may use 1023 characters. */
    const size_t room32 = 1023 - (32 + 1 + 10 + 1);
    // INT32_MIN is written as -2147483648, which takes 11 characters and overruns the ten columns.
    // The room for the name is therefore 1023 - 77 = 946.
    const size_t room64 = 1023 - (64 + 1 + 11 + 1);
    struct extreme {
        std::string hash;
        int32_t size;
        std::string name;
        int32_t fits;
    };
    // The long hashes test the same limit from the other side: 990 + 1 + 10 + 1 + 21 is exactly
    // 1023, and one more character is refused. The remaining refusals would not read back as
    // written: a line break splits the record, a leading blank is skipped, and a blank in the hash
    // ends that field early.
    const extreme cases[] = {
        {HASH_A, 0, std::string(room32, 'n'), 1},
        {HASH_A, 0, std::string(room32 + 1, 'n'), 0},
        {hash64, INT32_MIN, std::string(room64, 'n'), 1},
        {hash64, INT32_MIN, std::string(room64 + 1, 'n'), 0},
        {HASH_A, INT32_MAX, "trailing blanks  ", 1},
        {HASH_A, 1, "inner  blanks\and#hash", 1},
        {std::string(990, 'a'), 1, "short name, long hash", 1},
        {std::string(991, 'a'), 1, "short name, long hash", 0},
        {HASH_A, 1, "carriage\rreturn", 0},
        {HASH_A, 1, "line\nfeed", 0},
        {HASH_A, 1, " leading blank", 0},
        {HASH_A, 1, "", 0},
        {"ABCDEF0123456789", 1, "upper-case hash", 0},
        {"0123456789abcdef words", 1, "hash with a blank", 0},
    };
    for (const extreme &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40) + " / " + std::to_string(c.name.size()));
        kvu_file_manifest_entry *record =
            kvu_new_manifest_entry(c.name.c_str(), c.hash.c_str(), c.size);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(kvu_manifest_record_fits(record), c.fits);
        // Only accepted records are saved and read back; for the others the refusal is the whole
        // check.
        if (c.fits) {
            temp_dir dir;
            kvu_file_manifest m;
            ASSERT_EQ(m.update_entry(record), 1);
            ASSERT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
            kvu_file_manifest back;
            ASSERT_EQ(back.read_file(dir.file("m.lst").c_str()), 1);
            // Found by the full name, so a name cut short on the way would come back as null.
            const kvu_file_manifest_entry *e = back.find(c.name.c_str());
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(std::string(e->hash), c.hash);
            EXPECT_EQ(e->size, c.size);
        }
        kvu_free_manifest_entry(record);
    }
}

TEST(ExcludeFile, ReadsNamesAsWritten) {
    temp_dir dir;
    // Leading blanks are dropped and trailing ones kept, so "trailing.txt" followed by a blank and
    // a tab is a different name from "trailing.txt". Carriage returns go, and ./cfg//user.ini is
    // shortened to cfg/user.ini.
    write_file(dir.file("x.lst"), "  # comment\n\nplain.txt\n \tleading.txt\ntrailing.txt \t\n"
                                  "Case.TXT\r\nin ner.txt\n./cfg//user.ini\n");
    kvu_file_manifest_entry *list = nullptr;
    EXPECT_EQ(kvu_file_manifest::read_exclude_file(dir.file("x.lst").c_str(), &list), 6);
    EXPECT_EQ(names_of(list),
              (std::vector<std::string>{"plain.txt", "leading.txt", "trailing.txt \t", "Case.TXT",
                                        "in ner.txt", "cfg/user.ini"}));
    for (kvu_file_manifest_entry *e = list; e != nullptr; e = e->next) {
        // Exclude entries share the manifest's type but have no hash, so code that reads hash must
        // not be given this list.
        EXPECT_EQ(e->hash, nullptr);
        EXPECT_EQ(e->size, 0);
    }
    // The list is handed over to the caller, who has to free it.
    kvu_free_manifest_entries(list);
    kvu_file_manifest_entry *none = nullptr;
    // On failure the output pointer stays null and there is nothing to free.
    EXPECT_EQ(kvu_file_manifest::read_exclude_file(dir.file("missing.lst").c_str(), &none), -1);
    EXPECT_EQ(none, nullptr);
}

/* ---- Interrupted and failing saves ---- */

namespace {

/* Builds a manifest of count records named prefix + i. */
void fill(kvu_file_manifest &m, int count, const char *prefix, const char *hash) {
    // Record i gets size i. Since new names go to the head of the list, the records end up with
    // the highest number first.
    for (int i = 0; i < count; i++) {
        std::string name = prefix + std::to_string(i);
        kvu_file_manifest_entry *e = kvu_new_manifest_entry(name.c_str(), hash, i);
        m.update_entry(e);
        kvu_free_manifest_entry(e);
    }
}

// Set only in the forked child, so the parent's own saves are never cut short.
int32_t crash_step;
// _exit ends the process on the spot, without flushing stdio buffers or running exit handlers,
// much as a crash would. The code 42 tells the parent that the step was reached.
void crash_at_step(int32_t step) {
    if (step == crash_step)
        _exit(42);
}

} // namespace

TEST(ManifestSave, CrashAtAnyStepLeavesOldOrNewManifestWhole) {
    diag_mask_guard guard(~0);
    temp_dir dir;
    std::string path = dir.file("update_manifest.lst");
    kvu_file_manifest old_m, new_m;
    fill(old_m, 500, "old/", HASH_A);
    fill(new_m, 700, "new/", HASH_B);
    // Both manifests are saved once just to learn their exact bytes. The old one goes last, so it
    // is the file in place when the loop starts.
    ASSERT_EQ(new_m.save_file(path.c_str()), 1);
    const std::string new_text = read_file(path);
    ASSERT_EQ(old_m.save_file(path.c_str()), 1);
    const std::string old_text = read_file(path);

    // The last value is included, and the exit code check below requires every step in the range
    // to be reached.
    for (int32_t step = KVU_SAVE_OPENED; step <= KVU_SAVE_STEP_COUNT; step++) {
        SCOPED_TRACE(step);
        ASSERT_EQ(old_m.save_file(path.c_str()), 1);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            crash_step = step;
            // Installed after the fork, so it exists in the child alone.
            kvu_manifest_save_step_hook = crash_at_step;
            new_m.save_file(path.c_str());
            // A save that runs to its end gives 0, which fails the check for 42 and shows that the
            // hook was not called with this step.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 42) << "the save never reached this step";
        // The rename is the moment of change: a crash at any earlier step must leave the old
        // bytes, and a crash after it the complete new ones.
        EXPECT_EQ(read_file(path), step == KVU_SAVE_RENAMED ? new_text : old_text);

        /* What a crash left beside the manifest does not stop the next save. */
        ASSERT_EQ(old_m.save_file(path.c_str()), 1);
        EXPECT_EQ(read_file(path), old_text);
    }
}

TEST(ManifestSave, KilledSaverNeverLeavesAPartialManifest) {
    diag_mask_guard guard(~0);
    temp_dir dir;
    std::string path = dir.file("update_manifest.lst");
    kvu_file_manifest a, b;
    // The two manifests have different record counts, so the count alone tells which one was read
    // back.
    fill(a, 20000, "a/", HASH_A);
    fill(b, 30000, "b/", HASH_B);
    ASSERT_EQ(a.save_file(path.c_str()), 1);
    for (int round = 0; round < 12; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child saves the two manifests in turn until it is killed, starting with b
            // because 0 is even.
            for (int i = 0;; i++)
                (i % 2 ? a : b).save_file(path.c_str());
        }
        // The wait grows from 3 ms in the first round to 80 ms in the twelfth, so the kill falls
        // at different points of a save.
        usleep(useconds_t(3000 + round * 7000));
        kill(child, SIGKILL);
        // Waits for the child to be gone before reading, so nothing is still changing the file.
        waitpid(child, nullptr, 0);
        kvu_file_manifest back;
        // A file cut off midway would give another count, or -1 if it broke inside a record.
        int32_t count = back.read_file(path.c_str());
        EXPECT_TRUE(count == 20000 || count == 30000) << "round " << round << ": " << count;
    }
}

TEST(ManifestSave, WriteErrorAfterOpenIsAFailureAndKeepsTheOldFile) {
    diag_mask_guard guard(~0);
    temp_dir dir;
    std::string path = dir.file("update_manifest.lst");
    kvu_file_manifest small, big;
    fill(small, 3, "s", HASH_A);
    // Each line takes at least 50 characters, so 5000 records go far beyond the 4 KiB limit set in
    // the child.
    fill(big, 5000, "big/", HASH_B);
    ASSERT_EQ(small.save_file(path.c_str()), 1);
    const std::string old_text = read_file(path);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        /* Files may not grow past 4 KiB: writes then fail with EFBIG. */
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        // The limit is set in the child because it would otherwise apply to every later write of
        // the test program.
        setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code is turned round: 0 means that save_file reported the failure.
        _exit(big.save_file(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a save that could not write reported success";
    EXPECT_EQ(read_file(path), old_text);
    // A save that fails must also remove the unfinished file it wrote beside the manifest.
    EXPECT_FALSE(file_exists(path + KVU_MANIFEST_NEW_SUFFIX));
}

TEST(ManifestFile, NonRegularListFilesAreRefusedWithoutBlocking) {
    diag_mask_guard guard(0);
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("dir.lst").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.lst").c_str(), 0600), 0);
    write_file(dir.file("real.lst"), std::string(HASH_A) + " 3 a.txt\n");
    // A symbolic link to a regular file is accepted, so the refusal depends on what the path leads
    // to and not on the link itself.
    ASSERT_EQ(symlink(dir.file("real.lst").c_str(), dir.file("link.lst").c_str()), 0);
    struct {
        const char *name;
        int32_t count;
        bool reported; /* a present but unreadable file is named in a diagnostic */
    } cases[] = {
        {"dir.lst", -1, true},  {"fifo.lst", -1, true}, {"missing.lst", -1, false},
        {"real.lst", 1, false}, {"link.lst", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        alarm(20); /* reading a FIFO would block: the alarm ends the test */
        captured_stdout out;
        kvu_file_manifest m;
        int32_t manifest_count = m.read_file(path.c_str());
        kvu_file_manifest_entry *list = nullptr;
        // The exclude reader takes the whole line, hash and size included, as one name. This is
        // why real.lst also counts as one entry here and both readers can share the expected
        // count.
        int32_t exclude_count = kvu_file_manifest::read_exclude_file(path.c_str(), &list);
        std::string printed = out.text();
        alarm(0);
        EXPECT_EQ(manifest_count, c.count);
        EXPECT_EQ(exclude_count, c.count);
        EXPECT_EQ(m.entries == nullptr, c.count < 0);
        // A missing file is not reported, as opposed to one that exists but cannot be used as a
        // list.
        EXPECT_EQ(printed.find("cannot read '" + path + "'") != std::string::npos, c.reported)
            << printed;
        kvu_free_manifest_entries(list);

        /* The reason is an operation's error: a quiet attempt does not show it. */
        diag_mask_guard quiet(DIAG_ERROR | DIAG_TRACE);
        captured_stdout quiet_out;
        kvu_file_manifest q;
        EXPECT_EQ(q.read_file(path.c_str()), c.count);
        EXPECT_EQ(quiet_out.text(), "");
    }
}

TEST(ManifestFile, SaveNeverWritesThroughAPlantedReplacementFile) {
    temp_dir dir;
    const std::string path = dir.file("update_manifest.lst");
    const std::string outside = dir.file("outside.txt");
    write_file(outside, "player's file");
    // The name the save uses for its new file is already taken by a link to another file. Opening
    // it in the ordinary way would follow the link and overwrite that file.
    ASSERT_EQ(symlink(outside.c_str(), (path + KVU_MANIFEST_NEW_SUFFIX).c_str()), 0);
    kvu_file_manifest m;
    fill(m, 3, "f", HASH_A);
    // The link must not make the save fail either; it is gone afterwards and the manifest is
    // complete.
    EXPECT_EQ(m.save_file(path.c_str()), 1);
    EXPECT_EQ(read_file(outside), "player's file");
    EXPECT_FALSE(file_exists(path + KVU_MANIFEST_NEW_SUFFIX));
    kvu_file_manifest back;
    EXPECT_EQ(back.read_file(path.c_str()), 3);
}

TEST(ManifestFile, RemoveEntryDropsOneRecordFromListAndIndex) {
    kvu_file_manifest m;
    fill(m, 3, "f", HASH_A);
    // The names are taken from the list and not assumed, because fill leaves them in reverse
    // order.
    std::vector<std::string> before = names_of(m.entries);
    ASSERT_EQ(before.size(), 3u);
    // Takes out the middle entry, so the one before it has to be linked to the one after it.
    EXPECT_EQ(m.remove_entry(before[1].c_str()), 1);
    EXPECT_EQ(m.find(before[1].c_str()), nullptr);
    EXPECT_EQ(names_of(m.entries), (std::vector<std::string>{before[0], before[2]}));
    // Removing a name that is no longer there returns 0 and leaves the list alone.
    EXPECT_EQ(m.remove_entry(before[1].c_str()), 0);
    EXPECT_NE(m.find(before[2].c_str()), nullptr);
}

TEST(ManifestFile, UpdatedHashesOfAnyLengthReplaceTheOldOneAndLeaveTheNameWhole) {
    /* A record keeps its texts in one block; a new hash longer than the room
     * there goes elsewhere, a shorter one stays in place. Each step must keep
     * the name intact and the record findable. */
    std::string long_hash = std::string(HASH_A) + std::string(200, 'e');
    // Starting from 32 characters, the lengths are 32, 10, 232, 32 and 16, so the hash shrinks,
    // outgrows its room and shrinks again after it has moved.
    const char *steps[] = {HASH_B, "0123456789", long_hash.c_str(), HASH_A, "abcdef0123456789"};
    temp_dir dir;
    write_file(dir.file("m.lst"), record_line(HASH_A, 5, "data/one.pak"));
    kvu_file_manifest m;
    ASSERT_EQ(m.read_file(dir.file("m.lst").c_str()), 1);
    int32_t size = 10;
    for (const char *hash : steps) {
        // The size goes up with every step, from 11 to 15, so a step that changed nothing would be
        // noticed even if the hash looked right.
        kvu_file_manifest_entry *r = kvu_new_manifest_entry("data/one.pak", hash, ++size);
        ASSERT_EQ(m.update_entry(r), 1);
        kvu_free_manifest_entry(r);
        const kvu_file_manifest_entry *e = m.find("data/one.pak");
        ASSERT_NE(e, nullptr) << hash;
        EXPECT_STREQ(e->hash, hash);
        EXPECT_STREQ(e->file_name, "data/one.pak") << hash;
        EXPECT_EQ(e->size, size);
    }
    diag_mask_guard guard(0);
    ASSERT_EQ(m.save_file(dir.file("m.lst").c_str()), 1);
    // Only the last hash and size 15 are saved, in a single record: updating under the same name
    // never adds a second one.
    EXPECT_EQ(read_file(dir.file("m.lst")),
              std::string(HEADER) + record_line("abcdef0123456789", size, "data/one.pak"));
}

/* The room of the newest record goes back to the arena, and only that room:
 * a record taken earlier stays where it is until its block goes. */
TEST(RecordArena, OnlyTheNewestRecordGivesItsRoomBack) {
    kvu_record_arena arena;
    kvu_file_manifest_entry *first = nullptr, *second = nullptr, *again = nullptr;
    // With an arena passed in, the records live in its memory and are not freed one by one as
    // elsewhere in these tests.
    ASSERT_EQ(parse_manifest_line("0123456789ab 10 a/first.dat", "test", &first, &arena), 1);
    ASSERT_EQ(parse_manifest_line("0123456789ab 20 a/second.dat", "test", &second, &arena), 1);
    size_t used = arena.used;
    // first is not the newest record, so the call returns 0 and the amount in use stays as it was.
    EXPECT_EQ(arena.drop_last(first), 0);
    EXPECT_EQ(arena.used, used);
    EXPECT_EQ(arena.drop_last(second), 1);
    EXPECT_LT(arena.used, used);
    EXPECT_EQ(arena.drop_last(second), 0); /* given back once */
    ASSERT_EQ(parse_manifest_line("0123456789ab 30 a/third.dat", "test", &again, &arena), 1);
    // second is used here only as an address to compare; its contents were given up by drop_last
    // and now belong to the third record.
    EXPECT_EQ(again, second); /* the room is reused */
    // The older record must come through the reuse unharmed, which shows that the room given back
    // began after it.
    EXPECT_STREQ(first->file_name, "a/first.dat");
    EXPECT_STREQ(again->file_name, "a/third.dat");
}
