/*
 * qerl_socket_data_queue: a first-in, first-out byte queue built from fixed
 * 4072-byte blocks.
 *
 * A producer appends at the tail (write_block, write_string); a consumer takes
 * bytes from the head in pieces of any size (read_block). Blocks come from one
 * process-wide pool of idle blocks; a block read to its end goes straight back
 * to the pool, so a steady transfer reuses a handful of blocks and touches the
 * heap only while the pool is empty. Pooled blocks are never given back to the
 * heap: they stay reachable from the pool until the process ends.
 *
 * Invariants of one queue:
 *   - blocks are linked from head through next in the order they were
 *     obtained, and buffer_count is the length of that list;
 *   - only the last block of the list can be less than full
 *     (write_pos < SOCKET_QUEUE_BLOCK_SIZE);
 *   - write_buffer is either null or that last block;
 *   - in every block 0 <= read_pos <= write_pos <= SOCKET_QUEUE_BLOCK_SIZE.
 *
 * Single-threaded: the queue and the pool carry no locks.
 */
#ifndef VELLMORA_NET_SOCKET_DATA_QUEUE_H
#define VELLMORA_NET_SOCKET_DATA_QUEUE_H

#include <cstdint>

enum { SOCKET_QUEUE_BLOCK_SIZE = 4072 };

struct private_socket_queue_buffer {
    int32_t write_pos; /* bytes stored in data */
    int32_t read_pos;  /* bytes of data already taken, 0..write_pos */
    private_socket_queue_buffer *next;
    char data[SOCKET_QUEUE_BLOCK_SIZE];

    /* Takes the first idle block of the pool, or a new one from the heap;
       null when the heap is exhausted. The block's fields are not reset. */
    static private_socket_queue_buffer *get_buffer();
    /* Pushes a block on the front of the pool. */
    static void put_buffer(private_socket_queue_buffer *block);
    /* Number of idle blocks in the pool (for tests and diagnostics). */
    static int32_t pool_size();
};

class qerl_socket_data_queue {
  public:
    private_socket_queue_buffer *head;         /* oldest block, null when none */
    private_socket_queue_buffer *write_buffer; /* receives the next appended byte */
    int32_t max_buffers;                       /* block limit; 0 or less: none */
    int32_t buffer_count;                      /* blocks in the list */
    int32_t limit_reached;                     /* a block was refused by max_buffers */

    explicit qerl_socket_data_queue(int32_t max_buffers = 0);
    ~qerl_socket_data_queue();
    qerl_socket_data_queue(const qerl_socket_data_queue &) = delete;
    qerl_socket_data_queue &operator=(const qerl_socket_data_queue &) = delete;

    /* 1 when a block was appended and became write_buffer, else 0. */
    int32_t try_create_new_buffer();
    /* Appends up to length bytes; returns how many were stored. */
    int32_t write_block(const void *data, int32_t length);
    /* Appends a NUL-terminated text without its terminator. */
    int32_t write_string(const char *text);
    /* Moves up to maximum bytes to destination; returns the count moved. */
    int32_t read_block(void *destination, int32_t maximum);
    /* 1 when no unread byte is queued. */
    int32_t is_empty() const;
    /* Gives every block back to the pool and resets the counts; keeps max_buffers. */
    void clear();
    /* Gives every block back to the pool; for the owner's destruction. */
    void release_buffers();
};

#endif
