/*
 * Feeds exact bytes through fget_line by way of a temporary file and checks the sequence of
 * results. A nonzero code is the number of characters stored plus one, so a blank line gives 1 and
 * stays distinct from the 0 that marks the end.
 */
#include "support/line_reader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

struct read_result {
    int code;
    std::string line;
};

/* Every fget_line result over the bytes, up to and including the first 0. */
std::vector<read_result> read_all(const std::string &bytes, int size, std::string *printed) {
    temp_dir dir;
    write_file(dir.file("f"), bytes);
    FILE *f = fopen(dir.file("f").c_str(), "rb");
    std::vector<read_result> out;
    std::vector<char> buffer(size_t(size), '#');
    captured_stdout capture;
    // The bound ends the loop even if the reader stops advancing and 0 never comes.
    for (int guard = 0; guard < 100; guard++) {
        int code = fget_line(f, buffer.data(), size);
        out.push_back({code, code == 0 ? "" : std::string(buffer.data())});
        if (code == 0)
            break;
    }
    *printed = capture.text();
    fclose(f);
    return out;
}

} // namespace

TEST(FgetLine, EndsLinesAtNewlineNulAndEndOfFileAndDropsCarriageReturns) {
    std::string printed;
    // The explicit length of 15 keeps the embedded NUL, at which a plain string literal would end.
    auto r = read_all(std::string("ab\r\n\nc\rd\0e\nlast", 15), 1024, &printed);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].code, 3);
    EXPECT_EQ(r[0].line, "ab");
    EXPECT_EQ(r[1].code, 1);
    EXPECT_EQ(r[1].line, "");
    EXPECT_EQ(r[2].code, 3);
    EXPECT_EQ(r[2].line, "cd");
    EXPECT_EQ(r[3].line, "e");
    EXPECT_EQ(r[4].code, 5);
    EXPECT_EQ(r[4].line, "last");
    EXPECT_EQ(r[5].code, 0);
    EXPECT_EQ(printed, "");
}

TEST(FgetLine, LongLineIsCutWithWarningAndRestComesNext) {
    int32_t saved = diag_mask;
    diag_set_mask(0);
    std::string exact(1023, 'x'), over(1030, 'y');
    std::string printed;
    auto r = read_all(exact + "\n" + over + "\n", 1024, &printed);
    ASSERT_EQ(r.size(), 4u);
    // 1023 characters and the terminator fill the buffer exactly; the newline is consumed with
    // them, so neither a warning nor a blank line follows.
    EXPECT_EQ(r[0].code, 1024);
    EXPECT_EQ(r[0].line, exact);
    EXPECT_EQ(r[1].code, 1024);
    EXPECT_EQ(r[1].line, std::string(1023, 'y'));
    // 1030 - 1023 leaves 7 characters, hence code 8.
    EXPECT_EQ(r[2].code, 8);
    EXPECT_EQ(r[2].line, "yyyyyyy");
    EXPECT_EQ(r[3].code, 0);
    EXPECT_EQ(printed, "Warning in fget_line(), string overflow.  String was:\n" +
                           std::string(1023, 'y') + "\n");
    diag_set_mask(saved);
}

TEST(FgetLine, SmallestBufferStillAdvances) {
    std::string printed;
    // Two bytes hold one character and the terminator, so each call yields one letter.
    auto r = read_all("abc\n", 2, &printed);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].line, "a");
    EXPECT_EQ(r[1].line, "b");
    EXPECT_EQ(r[2].line, "c");
    EXPECT_EQ(r[2].code, 2);
    EXPECT_EQ(r[3].code, 0);
}
