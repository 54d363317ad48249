/*
 * The block queue and its process-wide pool.
 *
 * Runs of bytes are moved with memcpy, bounded by the room left in the
 * current block; the observable behaviour is that of a byte-at-a-time copy:
 * a block is full at SOCKET_QUEUE_BLOCK_SIZE bytes, an append stops short
 * only when no block can be had, and a block read to its end leaves the list.
 */
#include "net/socket_data_queue.h"

#include <cstring>
#include <new>

#include "support/diag.h"

/* Idle blocks shared by every queue; pushed and taken at the front. */
static private_socket_queue_buffer *pool_head = nullptr;
static int32_t pool_count = 0;

private_socket_queue_buffer *private_socket_queue_buffer::get_buffer() {
    private_socket_queue_buffer *block = pool_head;
    if (block != nullptr) {
        pool_head = block->next;
        pool_count--;
        return block;
    }
    return new (std::nothrow) private_socket_queue_buffer;
}

void private_socket_queue_buffer::put_buffer(private_socket_queue_buffer *block) {
    block->next = pool_head;
    pool_head = block;
    pool_count++;
}

int32_t private_socket_queue_buffer::pool_size() {
    return pool_count;
}

qerl_socket_data_queue::qerl_socket_data_queue(int32_t max_buffers)
    : head(nullptr), write_buffer(nullptr), max_buffers(max_buffers), buffer_count(0),
      limit_reached(0) {}

qerl_socket_data_queue::~qerl_socket_data_queue() {
    release_buffers();
}

int32_t qerl_socket_data_queue::try_create_new_buffer() {
    if (max_buffers > 0 && buffer_count >= max_buffers) {
        limit_reached = 1;
        return 0;
    }
    private_socket_queue_buffer *block = private_socket_queue_buffer::get_buffer();
    if (block == nullptr) {
        write_buffer = nullptr;
        diag_print("Error in qerl_socket_data_queue::try_create_new_buffer(), memory allocation "
                   "fail in private_socket_queue_buffer::get_buffer().",
                   DIAG_STARTUP);
        return 0;
    }
    block->write_pos = 0;
    block->read_pos = 0;
    block->next = nullptr;
    block->data[0] = 0;
    write_buffer = block;
    limit_reached = 0;
    if (head == nullptr) {
        head = block;
    } else {
        private_socket_queue_buffer *last = head;
        while (last->next != nullptr)
            last = last->next;
        last->next = block;
    }
    buffer_count++;
    return 1;
}

int32_t qerl_socket_data_queue::write_block(const void *data, int32_t length) {
    const char *bytes = static_cast<const char *>(data);
    int32_t stored = 0;
    while (stored < length) {
        if (write_buffer == nullptr && !try_create_new_buffer())
            break;
        int32_t room = SOCKET_QUEUE_BLOCK_SIZE - write_buffer->write_pos;
        int32_t run = length - stored < room ? length - stored : room;
        memcpy(write_buffer->data + write_buffer->write_pos, bytes + stored, size_t(run));
        write_buffer->write_pos += run;
        stored += run;
        if (write_buffer->write_pos == SOCKET_QUEUE_BLOCK_SIZE)
            write_buffer = nullptr;
    }
    return stored;
}

int32_t qerl_socket_data_queue::write_string(const char *text) {
    if (text == nullptr)
        return 0;
    size_t length = strlen(text);
    if (length > size_t(INT32_MAX))
        length = size_t(INT32_MAX);
    return write_block(text, int32_t(length));
}

int32_t qerl_socket_data_queue::read_block(void *destination, int32_t maximum) {
    char *out = static_cast<char *>(destination);
    if (head == nullptr || maximum <= 0)
        return 0;
    if (head->read_pos == head->write_pos) {
        if (head->next != nullptr)
            diag_print("Warning in qerl_socket_data_queue::read_block(), top buffer empty in list "
                       "of other buffers.",
                       DIAG_USAGE);
        return 0;
    }
    int32_t copied = 0;
    while (copied < maximum) {
        private_socket_queue_buffer *block = head;
        int32_t available = block->write_pos - block->read_pos;
        int32_t run = maximum - copied < available ? maximum - copied : available;
        memcpy(out + copied, block->data + block->read_pos, size_t(run));
        block->read_pos += run;
        copied += run;
        if (block->read_pos < block->write_pos)
            break; /* maximum reached inside this block */
        if (block->read_pos < SOCKET_QUEUE_BLOCK_SIZE) {
            /* The partly filled last block stays at the head; later appends
               are read from where reading stopped. */
            if (block->next != nullptr)
                diag_print("Warning in qerl_socket_data_queue::read_block(), more buffers in "
                           "list than expected.",
                           DIAG_USAGE);
            break;
        }
        head = block->next;
        block->next = nullptr;
        if (write_buffer == block)
            write_buffer = nullptr;
        private_socket_queue_buffer::put_buffer(block);
        buffer_count--;
        limit_reached = 0;
        if (head == nullptr)
            break;
    }
    return copied;
}

int32_t qerl_socket_data_queue::is_empty() const {
    if (head == nullptr)
        return 1;
    if (head->next != nullptr)
        return 0;
    return head->read_pos == head->write_pos ? 1 : 0;
}

void qerl_socket_data_queue::release_buffers() {
    while (head != nullptr) {
        private_socket_queue_buffer *block = head;
        head = block->next;
        private_socket_queue_buffer::put_buffer(block);
    }
    /* The last block now belongs to the pool: never append into it again. */
    write_buffer = nullptr;
}

void qerl_socket_data_queue::clear() {
    release_buffers();
    buffer_count = 0;
    limit_reached = 0;
}
