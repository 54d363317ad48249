/*
 * The keystream cipher against answers computed independently (Python's
 * hashlib following the published construction), its involution property,
 * and its refusals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/trivial_crypt.h"
#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

// Writes the high half of each byte first, so 0xc8 gives digits 12 and 8, "c8".
std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// A text of 32 characters, so index 31, changed in a later test, is its last one.
const char *const key16 = "00112233445566778899aabbccddeeff";

// The mask is global, so it is saved when the fixture is built and put back afterwards. With mask
// 0 the cipher's error lines are printed, which the tests of refusals rely on.
struct CryptTest : ::testing::Test {
    int32_t saved_mask = diag_mask;
    void SetUp() override { diag_set_mask(0); }
    void TearDown() override { diag_set_mask(saved_mask); }
};

TEST(Sha256, MatchesFips180Examples) {
    struct {
        std::string message, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto &c : cases) {
        unsigned char digest[QERL_SHA256_SIZE];
        ASSERT_EQ(1, qerl_sha256(c.message.data(), c.message.size(), digest));
        EXPECT_EQ(c.digest, hex(digest, sizeof digest)) << "message '" << c.message << "'";
    }
}

TEST_F(CryptTest, KnownAnswersAcrossFrames) {
    /* 40 bytes: frame 0 and the start of frame 1. */
    unsigned char src[40], dest[40];
    for (int i = 0; i < 40; i++)
        src[i] = static_cast<unsigned char>(i);
    // The first bytes can be checked by hand against the pad c87e66c0 seen below: XOR with 00 01
    // 02 03 gives c87f64c3.
    ASSERT_EQ(40, qerl_trivial_crypt_block(dest, sizeof dest, src, sizeof src, key16));
    EXPECT_EQ("c87f64c3ce6545d8c4b8bcd0defdad80d73e5e723582741146bf9dafd34e6ba2"
              "7fe7d7f5aa743010",
              hex(dest, sizeof dest));

    /* Zeros show the pads themselves; frame 10 has a two-digit number in its pad text. */
    std::vector<unsigned char> zeros(352, 0), pads(352, 0xee);
    ASSERT_EQ(352, qerl_trivial_crypt_block(pads.data(), 352, zeros.data(), 352, key16));
    EXPECT_EQ("c87e66c0", hex(pads.data(), 4));
    EXPECT_EQ("5fc6f5d6", hex(pads.data() + 32, 4));
    EXPECT_EQ("8dd4fe5375f271563b8dd91489d83f911d8954167f544759dafb4f0f30da7e61",
              hex(pads.data() + 320, 32));

    /* The empty key text is a key like any other. */
    unsigned char word[8];
    // Only the eight letters are passed, without the terminating null.
    ASSERT_EQ(8, qerl_trivial_crypt_block(
                     word, 8, reinterpret_cast<const unsigned char *>("Vellmora"), 8, ""));
    EXPECT_EQ("6d46cfd226f820cc", hex(word, 8));
}

TEST_F(CryptTest, TwiceWithTheSameKeyGivesTheInputBack) {
    // 1008 is 31 frames of 32 bytes and 16 more, so the round trip also covers a last frame that
    // is only partly used.
    std::vector<unsigned char> plain(1008), once(1008), twice(1008), other(1008);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = static_cast<unsigned char>(i * 7 + 3);
    ASSERT_EQ(1008, qerl_trivial_crypt_block(once.data(), 1008, plain.data(), 1008, key16));
    EXPECT_NE(plain, once);
    ASSERT_EQ(1008, qerl_trivial_crypt_block(twice.data(), 1008, once.data(), 1008, key16));
    EXPECT_EQ(plain, twice);

    /* One character of the key changed: nothing of the input comes back. */
    std::string near_key = key16;
    near_key[31] = 'e';
    ASSERT_EQ(1008,
              qerl_trivial_crypt_block(other.data(), 1008, once.data(), 1008, near_key.c_str()));
    // The differing key is judged by the first 16 bytes, which must not all match the input.
    EXPECT_NE(0, memcmp(other.data(), plain.data(), 16));
}

TEST_F(CryptTest, EachByteDependsOnlyOnItsPosition) {
    unsigned char a[33], b[33], out_a[33], out_b[33];
    memset(a, 0x11, sizeof a);
    memcpy(b, a, sizeof b);
    // Index 32 is the first byte of frame 1, so the two inputs share frame 0 entirely.
    b[32] = 0x99;
    ASSERT_EQ(33, qerl_trivial_crypt_block(out_a, 33, a, 33, key16));
    ASSERT_EQ(33, qerl_trivial_crypt_block(out_b, 33, b, 33, key16));
    EXPECT_EQ(0, memcmp(out_a, out_b, 32));
    // XOR with the input byte leaves the pad byte, which must be the same in both although the
    // inputs differ.
    EXPECT_EQ(out_a[32] ^ 0x11, out_b[32] ^ 0x99);
    unsigned char first32[32];
    ASSERT_EQ(32, qerl_trivial_crypt_block(first32, 32, a, 32, key16));
    // A shorter input gives the same leading bytes, so the total size has no part in the pad.
    EXPECT_EQ(0, memcmp(first32, out_a, 32));
}

// The key is checked before the source, as the case with both null shows. Every refusal returns 0,
// but a size of zero or less prints nothing.
TEST_F(CryptTest, RefusesBadArguments) {
    unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct {
        const char *name;
        const unsigned char *src;
        int32_t src_size;
        const char *key;
        const char *message;
    } cases[] = {
        {"null key", src, 8, nullptr, "Error in qerl_trivial_crypt_block(), NULL key.\n"},
        {"null key before null src", nullptr, 8, nullptr,
         "Error in qerl_trivial_crypt_block(), NULL key.\n"},
        {"null src", nullptr, 8, key16, "Error in qerl_trivial_crypt_block(), NULL src.\n"},
        {"empty src", src, 0, key16, ""},
        {"negative size", src, -5, key16, ""},
    };
    for (const auto &c : cases) {
        unsigned char dest[8];
        // The fill value makes a write of even one byte visible in the loop below.
        memset(dest, 0xcc, sizeof dest);
        captured_stdout out;
        EXPECT_EQ(0, qerl_trivial_crypt_block(dest, sizeof dest, c.src, c.src_size, c.key))
            << c.name;
        EXPECT_EQ(c.message, out.text()) << c.name;
        for (unsigned char byte : dest)
            ASSERT_EQ(0xcc, byte) << c.name << ": nothing may be written";
    }
}

TEST_F(CryptTest, ShortDestinationGetsWhatFitsAndAnError) {
    // The buffer really has 1016 bytes while the call is told 1000, so an overrun of up to 16
    // bytes lands inside it and can be seen.
    std::vector<unsigned char> src(1008, 0x5a), full(1008), dest(1008 + 8, 0xcc);
    ASSERT_EQ(1008, qerl_trivial_crypt_block(full.data(), 1008, src.data(), 1008, key16));
    captured_stdout out;
    EXPECT_EQ(0, qerl_trivial_crypt_block(dest.data(), 1000, src.data(), 1008, key16));
    EXPECT_EQ("Error in qerl_trivial_crypt_block(), out of space in dest, dest size was only "
              "1000.\n",
              out.text());
    // The call returns 0 and yet the first 1000 bytes are already encrypted, so a 0 does not mean
    // an untouched destination.
    EXPECT_EQ(0, memcmp(dest.data(), full.data(), 1000));
    for (size_t i = 1000; i < dest.size(); i++)
        ASSERT_EQ(0xcc, dest[i]) << "byte " << i << " lies beyond the destination";
}

TEST_F(CryptTest, ErrorsAreLevelTwoAndHiddenByTheQuietMask) {
    unsigned char dest[4];
    diag_set_mask(258);
    captured_stdout out;
    // The same null source prints an error line under mask 0; here the result is still 0 but the
    // output stays empty.
    EXPECT_EQ(0, qerl_trivial_crypt_block(dest, 4, nullptr, 4, key16));
    EXPECT_EQ("", out.text());
}

} // namespace
