/*
 * VoidPointerHashTable and hash_text: the published hash values, growth at
 * the documented point, lookups across growth, equal keys, duplicate
 * pointers and the long-chain report.
 */
#include "manifest/pointer_hash_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

struct named {
    std::string name;
};

// Hashes the same text that text_hash hashes for a lookup key. The two have to agree, or find()
// would search a different bucket from the one add() used.
uint32_t named_hash(const void *thing) {
    return hash_text(static_cast<const named *>(thing)->name.c_str());
}
uint32_t text_hash(const void *key) {
    return hash_text(static_cast<const char *>(key));
}
int32_t named_matches(const void *thing, const void *key) {
    return static_cast<const named *>(thing)->name == static_cast<const char *>(key);
}
/* Puts every thing into one chain. */
uint32_t constant_hash(const void *) {
    // With a power-of-two capacity of at least 8, 7 & mask is still 7, so the reports name bucket
    // 7.
    return 7;
}

// Reads the mask when constructed and puts it back at scope exit, so a test that returns early
// from a failed ASSERT still restores it.
struct diag_mask_guard {
    int32_t saved = diag_mask;
    ~diag_mask_guard() { diag_set_mask(saved); }
};

} // namespace

TEST(HashText, PublishedValues) {
    EXPECT_EQ(hash_text(""), 0x1AAD0981u);
    EXPECT_EQ(hash_text("abc"), 0x4AF578A2u);
    /* Bytes above 127 hash as unsigned values, and order matters. */
    EXPECT_NE(hash_text("\xff"), hash_text("\x7f"));
    EXPECT_NE(hash_text("ab"), hash_text("ba"));
}

TEST(PointerHashTable, GrowsWhenTheHundredThirtiethThingIsAdded) {
    VoidPointerHashTable table(named_hash, text_hash, named_matches);
    // Sized once, before any address is taken: the table keeps pointers to the elements, and a
    // vector that reallocated would leave them dangling.
    std::vector<named> things(200);
    for (int i = 0; i < 200; i++)
        things[i].name = "file" + std::to_string(i);
    for (int i = 0; i < 129; i++)
        ASSERT_EQ(table.add(&things[i]), 1);
    EXPECT_EQ(table.capacity, 256u);
    EXPECT_EQ(table.mask, 255u);
    // Index 129 is the 130th thing. mask has to follow capacity as capacity - 1, here from 255 to
    // 511.
    table.add(&things[129]);
    EXPECT_EQ(table.capacity, 512u);
    EXPECT_EQ(table.mask, 511u);
    for (int i = 130; i < 200; i++)
        table.add(&things[i]);
    EXPECT_EQ(table.count, 200);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(table.find(things[i].name.c_str()), &things[i]) << i;
    EXPECT_EQ(table.find("file200"), nullptr);
}

TEST(PointerHashTable, ManyThingsSurviveRepeatedGrowthAndRemoval) {
    VoidPointerHashTable table(named_hash, text_hash, named_matches);
    const int n = 100000;
    std::vector<named> things(n);
    for (int i = 0; i < n; i++) {
        things[i].name = "dir/" + std::to_string(i) + ".bin";
        table.add(&things[i]);
    }
    EXPECT_EQ(table.count, n);
    // 256 doubled ten times. 100000 is over half of 131072 but under half of 262144, which fits
    // growth at about half full, as with 130 things in 256 buckets.
    EXPECT_EQ(table.capacity, 262144u);
    for (int i = 0; i < n; i += 2)
        ASSERT_EQ(table.remove(&things[i]), 1);
    EXPECT_EQ(table.count, n / 2);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(table.find(things[i].name.c_str()), i % 2 ? &things[i] : nullptr) << i;
    /* The removed things come back on the nodes their removal freed. */
    for (int i = 0; i < n; i += 2)
        ASSERT_EQ(table.add(&things[i]), 1);
    EXPECT_EQ(table.count, n);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(table.find(things[i].name.c_str()), &things[i]) << i;
}

TEST(PointerHashTable, EmptyTableAndUnknownThings) {
    VoidPointerHashTable table(named_hash, text_hash, named_matches);
    EXPECT_EQ(table.find("anything"), nullptr);
    named a{"a"}, b{"b"};
    EXPECT_EQ(table.remove(&a), 0);
    table.add(&a);
    EXPECT_EQ(table.remove(&b), 0);
    EXPECT_EQ(table.count, 1);
    EXPECT_EQ(table.find("b"), nullptr);
}

TEST(PointerHashTable, EqualKeysAreBothStoredAndRemovedOneByOne) {
    VoidPointerHashTable table(named_hash, text_hash, named_matches);
    named first{"same.txt"}, second{"same.txt"};
    table.add(&first);
    table.add(&second);
    EXPECT_EQ(table.count, 2);
    void *found = table.find("same.txt");
    // Either of the two equal keys may come back, and the rest of the test works from the one it
    // got. remove() goes by pointer, so the twin with the same name has to stay findable.
    ASSERT_TRUE(found == &first || found == &second);
    named *other = found == &first ? &second : &first;
    EXPECT_EQ(table.remove(found), 1);
    EXPECT_EQ(table.find("same.txt"), other);
    EXPECT_EQ(table.remove(other), 1);
    EXPECT_EQ(table.find("same.txt"), nullptr);
    EXPECT_EQ(table.count, 0);
}

TEST(PointerHashTable, DuplicatePointerIsRefusedWithOneDiagnostic) {
    diag_mask_guard guard;
    diag_set_mask(0);
    VoidPointerHashTable table(named_hash, text_hash, named_matches);
    named a{"a"};
    captured_stdout out;
    EXPECT_EQ(table.add(&a), 1);
    EXPECT_EQ(table.add(&a), 0);
    // Comparing the whole output also shows that the first add printed nothing.
    EXPECT_EQ(out.text(),
              "Error in VoidPointerHashTable::add(), attempt to add duplicate thing.\n");
    EXPECT_EQ(table.count, 1);
    EXPECT_EQ(table.remove(&a), 1);
    // One remove() is enough to make the key unknown, so the refused add left no second entry
    // behind.
    EXPECT_EQ(table.find("a"), nullptr);
}

TEST(PointerHashTable, ChainsLongerThanFiftyAreReportedAtLevelEight) {
    diag_mask_guard guard;
    diag_set_mask(0);
    VoidPointerHashTable table(constant_hash, text_hash, named_matches);
    // The 51st add finds 50 things and stays silent; the 52nd finds 51 and the 53rd finds 52,
    // giving two reports. The things are stored all the same.
    std::vector<named> things(53);
    captured_stdout out;
    for (int i = 0; i < 53; i++) {
        things[i].name = std::to_string(i);
        table.add(&things[i]);
    }
    EXPECT_EQ(out.text(), "Error in VoidPointerHashTable::add(), found 51 things in bucket 7.\n"
                          "Error in VoidPointerHashTable::add(), found 52 things in bucket 7.\n");
    EXPECT_EQ(table.count, 53);

    // A set bit silences its messages, while the mask of 0 used above lets them through.
    diag_set_mask(DIAG_TABLE);
    named extra{"x"};
    captured_stdout hidden;
    table.add(&extra);
    EXPECT_EQ(hidden.text(), "");
}

TEST(PointerHashTable, ClearDropsEverything) {
    VoidPointerHashTable table(named_hash, text_hash, named_matches);
    std::vector<named> things(300);
    for (int i = 0; i < 300; i++) {
        things[i].name = std::to_string(i);
        table.add(&things[i]);
    }
    table.clear();
    // clear() leaves no bucket array, so find() and remove() below have to answer without indexing
    // one. The vector owns the things, so they are still valid arguments.
    EXPECT_EQ(table.buckets, nullptr);
    EXPECT_EQ(table.capacity, 0u);
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(table.find("1"), nullptr);
    EXPECT_EQ(table.remove(&things[1]), 0);
}
