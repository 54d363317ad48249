/*
 * Checks that a duplicate has storage of its own, and that freeing takes the pointer's address so
 * it can reset the caller's variable.
 */
#include "support/text_copy.h"

#include <gtest/gtest.h>

TEST(TextCopy, DupMakesIndependentCopyAndFreeNullsTheSlot) {
    char original[] = "some text";
    char *copy = dup_text(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    original[0] = 'X';
    EXPECT_STREQ(copy, "some text");
    free_text(&copy);
    EXPECT_EQ(copy, nullptr);
    free_text(&copy); /* an empty slot is fine */
    free_text(nullptr);
    EXPECT_EQ(dup_text(nullptr), nullptr);
    // Empty text still gets an allocation.
    char *empty = dup_text("");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free_text(&empty);
}
