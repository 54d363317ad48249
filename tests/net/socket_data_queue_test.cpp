/*
 * The block queue: block boundaries, the pool, the block limit and the order
 * of bytes across blocks.
 */
#include "net/socket_data_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/diag.h"

namespace {

// The multiplier 31 is odd, so the bytes only repeat after 256 positions, and i / 4072 shifts the
// sequence by one more after each 4072 bytes. With seed 1, byte 0 is 7 and byte 1 is 38. A
// swapped, lost or doubled stretch therefore shows up when the result is compared with the
// original.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 31 + seed * 7 + i / 4072) & 0xff);
    return s;
}

// Reads until read_block returns 0, which is how an empty queue answers. piece must be positive: a
// request for 0 bytes also returns 0 and would end the loop with data still queued.
std::string drain(qerl_socket_data_queue &q, int32_t piece) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(piece));
    for (;;) {
        int32_t n = q.read_block(buf.data(), piece);
        if (n == 0)
            break;
        out.append(buf.data(), size_t(n));
    }
    return out;
}

TEST(SocketDataQueue, FullBlockBoundary) {
    qerl_socket_data_queue q;
    std::string data = pattern(SOCKET_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(q.write_block(data.data(), int32_t(data.size())), SOCKET_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(q.buffer_count, 1);
    // A block that is exactly full is no longer a write target, so write_buffer is already null
    // here. The next byte has to obtain a second block, linked behind the head.
    EXPECT_EQ(q.write_buffer, nullptr);
    EXPECT_EQ(q.write_block("x", 1), 1);
    EXPECT_EQ(q.buffer_count, 2);
    EXPECT_EQ(q.write_buffer, q.head->next);

    /* Reading the full head block hands it back and lowers the count. */
    std::string got(SOCKET_QUEUE_BLOCK_SIZE, '\0');
    EXPECT_EQ(q.read_block(&got[0], SOCKET_QUEUE_BLOCK_SIZE), SOCKET_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(got, data);
    EXPECT_EQ(q.buffer_count, 1);
    char c = 0;
    EXPECT_EQ(q.read_block(&c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(q.is_empty(), 1);
}

TEST(SocketDataQueue, LastFullBlockReadLeavesNoHead) {
    qerl_socket_data_queue q;
    std::string data = pattern(SOCKET_QUEUE_BLOCK_SIZE);
    q.write_block(data.data(), int32_t(data.size()));
    // Asking for 10 bytes more than are stored shows that a read stops at the end of the data and
    // returns the count it really copied.
    std::string got(SOCKET_QUEUE_BLOCK_SIZE + 10, '\0');
    EXPECT_EQ(q.read_block(&got[0], int32_t(got.size())), SOCKET_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.buffer_count, 0);
    EXPECT_EQ(q.is_empty(), 1);
    /* The next append obtains a fresh block rather than the given-back one
       still being referenced as write_buffer. */
    EXPECT_EQ(q.write_string("ab"), 2);
    EXPECT_EQ(drain(q, 7), "ab");
}

TEST(SocketDataQueue, PartlyFilledBlockIsReadFromWhereReadingStopped) {
    qerl_socket_data_queue q;
    q.write_string("hello");
    EXPECT_EQ(drain(q, 100), "hello");
    EXPECT_NE(q.head, nullptr); /* the block stays at the head */
    EXPECT_EQ(q.is_empty(), 1);
    // The drained block still has room, so this text goes in behind "hello" in the same block. The
    // count stays at 1, and the next drain returns only the new bytes.
    q.write_string(" world");
    EXPECT_EQ(q.is_empty(), 0);
    EXPECT_EQ(drain(q, 100), " world");
    EXPECT_EQ(q.buffer_count, 1);
}

TEST(SocketDataQueue, BytesSurviveAnyPieceSizes) {
    /* Several blocks written in odd pieces and read in other odd pieces come
       out whole and in order. */
    for (int32_t read_piece : {1, 7, 4071, 4072, 4073, 20000}) {
        qerl_socket_data_queue q;
        std::string data = pattern(3 * SOCKET_QUEUE_BLOCK_SIZE + 123, unsigned(read_piece));
        size_t pos = 0;
        // Write sizes run 1, 4, 13, 40, 121 and so on, with the last one clipped to what is left.
        // They drift across block ends at uneven places. The 123 bytes beyond three full blocks
        // are what makes the count 4.
        int32_t piece = 1;
        while (pos < data.size()) {
            int32_t n = int32_t(std::min(size_t(piece), data.size() - pos));
            ASSERT_EQ(q.write_block(data.data() + pos, n), n);
            pos += size_t(n);
            piece = piece * 3 + 1;
        }
        EXPECT_EQ(q.buffer_count, 4);
        EXPECT_EQ(drain(q, read_piece), data) << "read piece " << read_piece;
        EXPECT_EQ(q.is_empty(), 1);
    }
}

TEST(SocketDataQueue, BlockLimitStopsAppendsUntilABlockIsRead) {
    qerl_socket_data_queue q(2);
    std::string data = pattern(2 * SOCKET_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(q.write_block(data.data(), int32_t(data.size())), 2 * SOCKET_QUEUE_BLOCK_SIZE);
    // Filling the last permitted block exactly does not raise the flag. It goes up only when a
    // write has to leave bytes out, as the next one does.
    EXPECT_EQ(q.limit_reached, 0);
    EXPECT_EQ(q.write_block("abc", 3), 0);
    EXPECT_EQ(q.limit_reached, 1);

    std::string got(SOCKET_QUEUE_BLOCK_SIZE, '\0');
    EXPECT_EQ(q.read_block(&got[0], SOCKET_QUEUE_BLOCK_SIZE), SOCKET_QUEUE_BLOCK_SIZE);
    // Handing back one full block clears the flag, so the writer can go on without calling
    // clear().
    EXPECT_EQ(q.limit_reached, 0);
    EXPECT_EQ(q.write_block("abc", 3), 3);
    EXPECT_EQ(drain(q, 5000), data.substr(SOCKET_QUEUE_BLOCK_SIZE) + "abc");

    /* A write that crosses the limit stores exactly what fits. */
    qerl_socket_data_queue one(1);
    std::string big = pattern(SOCKET_QUEUE_BLOCK_SIZE + 50);
    // The 50 bytes that do not fit are not kept. A caller learns of this from the return value,
    // which is smaller than the length it passed in.
    EXPECT_EQ(one.write_block(big.data(), int32_t(big.size())), SOCKET_QUEUE_BLOCK_SIZE);
    EXPECT_EQ(one.limit_reached, 1);
}

TEST(SocketDataQueue, NothingToDoCases) {
    qerl_socket_data_queue q;
    char c = 'z';
    EXPECT_EQ(q.read_block(&c, 1), 0); /* no block at all */
    EXPECT_EQ(q.write_string(""), 0);
    // An empty string must not obtain a block: count and head stay as they were in a fresh queue.
    EXPECT_EQ(q.buffer_count, 0);
    EXPECT_EQ(q.write_block("abc", 0), 0);
    EXPECT_EQ(q.write_block("abc", -5), 0);
    EXPECT_EQ(q.head, nullptr);
    q.write_string("abc");
    EXPECT_EQ(q.read_block(&c, 0), 0);
    EXPECT_EQ(q.read_block(&c, -1), 0);
    // Reads of zero or negative length leave the caller's buffer alone, and the drain below shows
    // that they consume nothing either.
    EXPECT_EQ(c, 'z');
    EXPECT_EQ(drain(q, 10), "abc");
}

TEST(SocketDataQueue, ClearKeepsLimitAndBlocksAreReusedFromThePool) {
    qerl_socket_data_queue first(5);
    std::string data = pattern(2 * SOCKET_QUEUE_BLOCK_SIZE + 1);
    // Each write is two blocks plus one byte. The first two need 4 blocks and 2 bytes, so five
    // blocks are in use. The third fills the rest of the fifth and is cut short there, which
    // raises the flag.
    for (int i = 0; i < 3; i++)
        first.write_block(data.data(), int32_t(data.size()));
    EXPECT_EQ(first.buffer_count, 5);
    EXPECT_EQ(first.limit_reached, 1);
    private_socket_queue_buffer *front = first.head;
    // The pool is shared by all queues in the process, so its size depends on what ran before. The
    // checks compare against this reading instead of a fixed number.
    int32_t pooled = private_socket_queue_buffer::pool_size();
    first.clear();
    EXPECT_EQ(first.max_buffers, 5);
    EXPECT_EQ(first.buffer_count, 0);
    EXPECT_EQ(first.limit_reached, 0);
    EXPECT_EQ(first.head, nullptr);
    EXPECT_EQ(first.write_buffer, nullptr);
    EXPECT_EQ(private_socket_queue_buffer::pool_size(), pooled + 5);

    /* The pool is a stack: the head block went in first, so it comes out last. */
    qerl_socket_data_queue second;
    std::string block = pattern(SOCKET_QUEUE_BLOCK_SIZE, 9);
    std::string expected;
    for (int i = 0; i < 5; i++) {
        second.write_block(block.data(), SOCKET_QUEUE_BLOCK_SIZE);
        expected += block;
    }
    // Five full blocks use up exactly the five that clear() gave back, so the pool is at its
    // earlier size again.
    EXPECT_EQ(private_socket_queue_buffer::pool_size(), pooled);
    private_socket_queue_buffer *last = second.head;
    while (last->next != nullptr)
        last = last->next;
    EXPECT_EQ(last, front);
    EXPECT_EQ(drain(second, 9000), expected);
}

TEST(SocketDataQueue, ReleaseOnDestructionReturnsBlocks) {
    int32_t pooled = private_socket_queue_buffer::pool_size();
    {
        qerl_socket_data_queue q;
        std::string data = pattern(3 * SOCKET_QUEUE_BLOCK_SIZE);
        q.write_block(data.data(), int32_t(data.size()));
        // Blocks come from the pool while it has some, so its size can fall or stay but not grow
        // here. The bound holds whether the pool started empty or stocked.
        EXPECT_LE(private_socket_queue_buffer::pool_size(), pooled);
    }
    // The inner scope has ended, so the destructor has handed back its three blocks, and at least
    // those must be in the pool.
    EXPECT_GE(private_socket_queue_buffer::pool_size(), 3);
}

} // namespace
