/*
 * Checks the diagnostic mask by printing one line per mask and level pair and comparing the
 * captured output.
 */
#include "support/diag.h"

#include <gtest/gtest.h>

#include "tests/common/test_util.h"

/* A level prints exactly when it has a bit outside the mask. */
TEST(Diag, MaskHidesOnlyLevelsWhollyInside) {
    struct {
        int32_t mask, level;
        bool printed;
    } cases[] = {
        {258, 2, false}, {258, 256, false}, {258, 4, true},    {258, 1, true},
        {0, 2, true},    {0, 256, true},    {256, 256, false}, {256, 2, true},
    };
    int32_t saved = diag_mask;
    // Mask 258 is 256 + 2: level 2 has no bit outside it and is hidden, level 4 has one and
    // prints.
    for (const auto &c : cases) {
        diag_set_mask(c.mask);
        EXPECT_EQ(diag_mask, c.mask);
        captured_stdout out;
        diag_print("line", c.level);
        EXPECT_EQ(out.text(), c.printed ? "line\n" : "")
            << "mask " << c.mask << " level " << c.level;
    }
    diag_set_mask(saved);
}
