/*
 * The partial store on a real temporary directory: state files that do not
 * read back whole (cut, foreign, planted links and FIFOs) clear their slot,
 * files no state names are removed, one partial per name, a bounded number
 * of slots, and a commit that moves a partial to its other data file.
 */
#include "transfer/partial_download.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

// Both are 64 hex digits, the length of a SHA-256 in text, and differ in each digit. The state
// files below are built from them, so a shorter string here would turn the good state into a
// refused one.
const char SHA_A[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char SHA_B[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Owns one manifest entry for as long as the test needs it. The store and the pointer list are
// handed only e, which stays usable after a claim or commit and is freed here when the scope ends.
struct owned_record {
    kvu_file_manifest_entry *e;
    owned_record(const char *name, const char *hash, int32_t size)
        : e(kvu_new_manifest_entry(name, hash, size)) {}
    ~owned_record() { kvu_free_manifest_entry(e); }
};

// Each test gets a new fixture and so its own directory, which keeps slot numbers and leftover
// files of one test out of the next.
class PartialStore : public ::testing::Test {
  protected:
    temp_dir dir;
    // Read while the fixture is constructed, before SetUp() turns on every bit, so TearDown() can
    // put the global mask back for later tests.
    int32_t saved_mask = diag_mask;
    void SetUp() override { diag_set_mask(~0); }
    void TearDown() override { diag_set_mask(saved_mask); }
    std::string at(const std::string &name) const { return dir.file(name); }
};

TEST_F(PartialStore, CommittedPartialReadsBackAndMovesBetweenDataFiles) {
    owned_record big("data/big pack.bin", SHA_A, 5000);
    {
        // This store goes out of scope before the next one opens the same directory, so the record
        // found below can only have come from the files on disk.
        kvu_partial_store store;
        store.open(dir.path.c_str());
        int32_t slot = store.claim(big.e);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(store.find(big.e), -1) << "claimed, nothing committed yet";
        // The test plays the downloader: the data file's name holds the slot and then the
        // generation, and the 0 here must match the last argument of commit().
        write_file(at("partial-" + std::to_string(slot) + "-0.part"), std::string(1234, 'x'));
        ASSERT_EQ(store.commit(slot, big.e, 0), 1);
    }
    kvu_partial_store store;
    store.open(dir.path.c_str());
    int32_t slot = store.find(big.e);
    ASSERT_GE(slot, 0);
    // The count is the length of the data file, 1234, and not the 5000 bytes the entry announces.
    EXPECT_EQ(store.kept_bytes(slot), 1234);
    /* Another size or hash of the same name is another version. */
    owned_record other_size("data/big pack.bin", SHA_A, 5001);
    owned_record other_hash("data/big pack.bin", SHA_B, 5000);
    EXPECT_EQ(store.find(other_size.e), -1);
    EXPECT_EQ(store.find(other_hash.e), -1);

    /* A resume writes generation 1, then moves the state to it. */
    std::string g0 = at("partial-" + std::to_string(slot) + "-0.part");
    std::string g1 = at("partial-" + std::to_string(slot) + "-1.part");
    write_file(g1, std::string(2000, 'y'));
    ASSERT_EQ(store.commit(slot, big.e, 1), 1);
    EXPECT_FALSE(file_exists(g0));
    EXPECT_EQ(store.kept_bytes(slot), 2000);

    // A third store reads the directory afresh, which shows that the move to generation 1 reached
    // the state file and not just the memory of the store that made it.
    kvu_partial_store again;
    again.open(dir.path.c_str());
    EXPECT_EQ(again.find(big.e), slot);
    EXPECT_EQ(again.kept_bytes(slot), 2000);
}

TEST_F(PartialStore, StateThatDoesNotReadBackWholeClearsItsSlot) {
    // A whole state is a head line with the generation, then one line of hash, size and name, each
    // ended by a line feed. The cases below each break one part of this.
    std::string good = std::string("vellmora-partial 0\n") + SHA_A + " 10 a.bin\n";
    struct {
        const char *what;
        std::string state;
    } cases[] = {
        {"cut before the line end", good.substr(0, good.size() - 1)},
        {"cut in the magic", "vellmora-par"},
        {"empty", ""},
        {"generation 2", std::string("vellmora-partial 2\n") + SHA_A + " 10 a.bin\n"},
        {"not a SHA-256", "vellmora-partial 0\n0123456789abcdef0123 10 a.bin\n"},
        {"a second record", good + SHA_B + " 10 b.bin\n"},
        {"bytes after the record", good + "x"},
        {"a NUL inside", std::string("vellmora-partial 0\n") + SHA_A + " 10 a\0b\n"},
        {"too long", std::string("vellmora-partial 0\n") + SHA_A + " 10 " +
                         std::string(KVU_PARTIAL_STATE_MAX_BYTES, 'n') + "\n"},
    };
    // Both files are written again for each case because open() is expected to remove them. The
    // data file has the full 10 bytes, so only the state can be the reason for clearing the slot.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(at("partial-0.state"), c.state);
        write_file(at("partial-0-0.part"), "0123456789");
        kvu_partial_store store;
        store.open(dir.path.c_str());
        EXPECT_EQ(store.slots[0].record, nullptr);
        EXPECT_FALSE(file_exists(at("partial-0.state")));
        EXPECT_FALSE(file_exists(at("partial-0-0.part")));
    }
    /* The same good state is taken, and the other generation's file goes. */
    write_file(at("partial-0.state"), good);
    write_file(at("partial-0-0.part"), "0123456789");
    // The state names generation 0, so this file belongs to no state and has to go, as does the
    // unfinished state file written next.
    write_file(at("partial-0-1.part"), "stale");
    write_file(at("partial-0.state.new"), "half written");
    kvu_partial_store store;
    store.open(dir.path.c_str());
    ASSERT_NE(store.slots[0].record, nullptr);
    EXPECT_STREQ(store.slots[0].record->file_name, "a.bin");
    EXPECT_EQ(store.kept_bytes(0), 10);
    EXPECT_FALSE(file_exists(at("partial-0-1.part")));
    EXPECT_FALSE(file_exists(at("partial-0.state.new")));
}

TEST_F(PartialStore, PlantedEntriesAreNeitherFollowedNorWaitedOn) {
    std::string good = std::string("vellmora-partial 0\n") + SHA_A + " 10 a.bin\n";
    write_file(at("elsewhere.state"), good);
    // The target is a good state, so following the link would give slot 0 a record and fail the
    // check below.
    ASSERT_EQ(symlink(at("elsewhere.state").c_str(), at("partial-0.state").c_str()), 0);
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(mkfifo(at("partial-1.state").c_str(), 0600), 0);
    /* A good state whose data file is a link: no bytes are counted through it. */
    write_file(at("partial-2.state"), good);
    write_file(at("target.bin"), "0123456789");
    // The target holds exactly the 10 bytes of the record: following the link would report 10 kept
    // bytes, where 0 is expected while the record itself stays.
    ASSERT_EQ(symlink(at("target.bin").c_str(), at("partial-2-0.part").c_str()), 0);
    kvu_partial_store store;
    store.open(dir.path.c_str());
    EXPECT_EQ(store.slots[0].record, nullptr);
    EXPECT_EQ(store.slots[1].record, nullptr);
    EXPECT_EQ(read_file(at("elsewhere.state")), good) << "the link's target is left alone";
    ASSERT_NE(store.slots[2].record, nullptr);
    EXPECT_EQ(store.kept_bytes(2), 0);
    EXPECT_EQ(read_file(at("target.bin")), "0123456789");
}

TEST_F(PartialStore, OnePartialPerNameBoundedSlotsAndOnlyListedVersionsKept) {
    kvu_partial_store store;
    store.open(dir.path.c_str());
    owned_record old_version("a.bin", SHA_A, 10);
    owned_record new_version("a.bin", SHA_B, 10);
    ASSERT_EQ(store.claim(old_version.e), 0);
    // The commit succeeds although the data file is written only afterwards, so a state may name a
    // file that is not there yet.
    ASSERT_EQ(store.commit(0, old_version.e, 0), 1);
    write_file(at("partial-0-0.part"), "old");
    /* The new version of the name takes over: the old partial is gone. */
    int32_t slot = store.claim(new_version.e);
    EXPECT_EQ(slot, 0);
    EXPECT_FALSE(file_exists(at("partial-0-0.part")));
    ASSERT_EQ(store.commit(slot, new_version.e, 0), 1);

    owned_record others[] = {{"b.bin", SHA_A, 1}, {"c.bin", SHA_A, 1}, {"d.bin", SHA_A, 1}};
    // Taken by reference, since a copy of an owned_record would free the same entry a second time.
    for (owned_record &o : others) {
        int32_t k = store.claim(o.e);
        ASSERT_GE(k, 0);
        ASSERT_EQ(store.commit(k, o.e, 0), 1);
    }
    // With a.bin and the three above, four names hold slots. A fifth gets -1 and pushes none of
    // them out.
    owned_record one_too_many("e.bin", SHA_A, 1);
    EXPECT_EQ(store.claim(one_too_many.e), -1);

    /* The list now holds a.bin's new version and c.bin with another size. */
    owned_record c_changed("c.bin", SHA_A, 2);
    VoidPointerArray list;
    list.push(new_version.e);
    list.push(c_changed.e);
    // b.bin and d.bin are not on the list, and c.bin is listed with size 2 while its partial was
    // claimed with size 1, so only a.bin in slot 0 survives.
    store.keep_only(&list);
    EXPECT_EQ(store.find(new_version.e), 0);
    for (owned_record &o : others)
        EXPECT_EQ(store.find(o.e), -1) << o.e->file_name;
    // Counted on disk over all slots, because find() returning -1 alone would not show that the
    // state files were removed.
    int states = 0;
    for (int k = 0; k < KVU_PARTIAL_SLOTS; k++)
        states += file_exists(at("partial-" + std::to_string(k) + ".state"));
    EXPECT_EQ(states, 1);
}

} // namespace
