/* VoidPointerArray: inline slots, doubling heap blocks, order and bounds. */
#include "manifest/pointer_array.h"

#include <gtest/gtest.h>

#include <cstdint>

// Made-up addresses that are compared but not dereferenced. The + 8 keeps entry 0 non-null (i = 0
// gives 8), so a stored entry can't be mistaken for the nullptr that get() returns outside the
// entries.
static void *nth(intptr_t i) {
    return reinterpret_cast<void *>(i * 16 + 8);
}

TEST(PointerArray, MovesFromInlineSlotsToDoublingHeapBlocksKeepingOrder) {
    VoidPointerArray list;
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(list.push(nth(i)), 1);
    EXPECT_EQ(list.capacity, 64);
    EXPECT_EQ(list.storage, list.inline_slots);
    list.push(nth(64));
    EXPECT_EQ(list.capacity, 128);
    EXPECT_NE(list.storage, list.inline_slots);
    for (int i = 65; i < 1000; i++)
        list.push(nth(i));
    // Doubling from 128 goes through 256 and 512; 512 can't hold 1000 entries, 1024 can.
    EXPECT_EQ(list.capacity, 1024);
    EXPECT_EQ(list.count, 1000);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(list.get(i), nth(i)) << i;
}

TEST(PointerArray, GetOutsideTheEntriesIsNull) {
    VoidPointerArray list;
    EXPECT_EQ(list.get(0), nullptr);
    list.push(nth(1));
    EXPECT_EQ(list.get(-1), nullptr);
    EXPECT_EQ(list.get(1), nullptr);
    EXPECT_EQ(list.get(0), nth(1));
    list.clear();
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.get(0), nullptr);
}
