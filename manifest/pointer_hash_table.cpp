/*
 * Chained hash table of untyped pointers. New nodes go to the front of their
 * chain and find returns the first match of the chain; growth moves nodes by
 * their stored hash only, taking each old chain from its front, so it
 * reverses the order of the nodes that stay together. Which of several
 * things with equal keys find returns is therefore not defined: callers that
 * store equal keys must not depend on it.
 */
#include "manifest/pointer_hash_table.h"

#include <cstdlib>

#include "support/bounded_string.h"
#include "support/diag.h"

enum {
    INITIAL_CAPACITY = 256,
    LONG_CHAIN = 50, /* chains longer than this are reported: a poor hash or a flood */
};

static vpht_node **new_bucket_array(uint32_t capacity) {
    /* calloc leaves every chain empty and checks the size product. */
    return static_cast<vpht_node **>(calloc(capacity, sizeof(vpht_node *)));
}

VoidPointerHashTable::VoidPointerHashTable(vpht_thing_hash_fn thing_hash_in,
                                           vpht_key_hash_fn key_hash_in, vpht_compare_fn compare_in)
    : buckets(nullptr), capacity(INITIAL_CAPACITY), mask(INITIAL_CAPACITY - 1), count(0),
      thing_hash(nullptr), key_hash(nullptr), compare(nullptr), blocks(nullptr), block_used(0),
      free_nodes(nullptr) {
    buckets = new_bucket_array(capacity);
    if (buckets == nullptr) {
        diag_print("Error in VoidPointerHashTable(), initial table alloc failed.", DIAG_STARTUP);
        capacity = 0;
        mask = 0;
        return;
    }
    thing_hash = thing_hash_in;
    key_hash = key_hash_in;
    compare = compare_in;
}

/* A node from the free list or the newest block (a new one when it is
 * used up); null when memory is short. */
static vpht_node *take_node(VoidPointerHashTable *t) {
    if (t->free_nodes != nullptr) {
        vpht_node *n = t->free_nodes;
        t->free_nodes = n->next;
        return n;
    }
    if (t->blocks == nullptr || t->block_used == VPHT_NODES_PER_BLOCK) {
        vpht_node_block *b = static_cast<vpht_node_block *>(malloc(sizeof(vpht_node_block)));
        if (b == nullptr)
            return nullptr;
        b->next = t->blocks;
        t->blocks = b;
        t->block_used = 0;
    }
    return &t->blocks->nodes[t->block_used++];
}

int32_t VoidPointerHashTable::add(void *thing) {
    if (buckets == nullptr) {
        diag_print("Error in VoidPointerHashTable::add(), no table.", DIAG_STARTUP);
        return 0;
    }
    if (uint32_t(count) > capacity / 2)
        expand_hash_table();

    uint32_t h = thing_hash(thing);
    uint32_t bucket = h & mask;
    int32_t walked = 0;
    for (vpht_node *n = buckets[bucket]; n != nullptr; n = n->next) {
        if (n->thing == thing) {
            diag_print("Error in VoidPointerHashTable::add(), attempt to add duplicate thing.",
                       DIAG_USAGE);
            return 0;
        }
        walked++;
    }
    if (walked > LONG_CHAIN) {
        bounded_string msg;
        msg.append_format("Error in VoidPointerHashTable::add(), found %d things in bucket %d.",
                          walked, int(bucket));
        diag_print(msg.text, DIAG_TABLE);
    }

    vpht_node *node = take_node(this);
    if (node == nullptr) {
        diag_print("Error in VoidPointerHashTable::add(), node alloc failed.", DIAG_STARTUP);
        return 0;
    }
    node->hash = h;
    node->thing = thing;
    node->next = buckets[bucket];
    buckets[bucket] = node;
    count++;
    return 1;
}

void VoidPointerHashTable::expand_hash_table() {
    uint32_t new_capacity = capacity * 2;
    vpht_node **grown = new_capacity > capacity ? new_bucket_array(new_capacity) : nullptr;
    if (grown == nullptr) {
        bounded_string msg;
        msg.append_format("Error in VoidPointerHashTable::expand_hash_table(), unable to allocate "
                          "table of size %d.  Using old table.",
                          int(new_capacity));
        diag_print(msg.text, DIAG_ERROR);
        return;
    }
    uint32_t new_mask = new_capacity - 1;
    for (uint32_t i = 0; i < capacity; i++) {
        while (buckets[i] != nullptr) {
            vpht_node *n = buckets[i];
            buckets[i] = n->next;
            n->next = grown[n->hash & new_mask];
            grown[n->hash & new_mask] = n;
        }
    }
    free(buckets);
    buckets = grown;
    capacity = new_capacity;
    mask = new_mask;
}

void *VoidPointerHashTable::find(const void *key) const {
    if (buckets == nullptr)
        return nullptr;
    for (vpht_node *n = buckets[key_hash(key) & mask]; n != nullptr; n = n->next) {
        if (compare(n->thing, key))
            return n->thing;
    }
    return nullptr;
}

int32_t VoidPointerHashTable::remove(void *thing) {
    if (buckets == nullptr)
        return 0;
    for (vpht_node **link = &buckets[thing_hash(thing) & mask]; *link != nullptr;
         link = &(*link)->next) {
        if ((*link)->thing == thing) {
            vpht_node *gone = *link;
            *link = gone->next;
            gone->next = free_nodes;
            free_nodes = gone;
            count--;
            return 1;
        }
    }
    return 0;
}

void VoidPointerHashTable::clear() {
    thing_hash = nullptr;
    key_hash = nullptr;
    compare = nullptr;
    while (blocks != nullptr) {
        vpht_node_block *next = blocks->next;
        free(blocks);
        blocks = next;
    }
    block_used = 0;
    free_nodes = nullptr;
    free(buckets);
    buckets = nullptr;
    capacity = 0;
    mask = 0;
    count = 0;
}

/* One step of the one-at-a-time mix; all arithmetic modulo 2^32. */
static uint32_t mix(uint32_t h, uint32_t byte) {
    h += byte;
    h *= 1025;
    return h ^ (h >> 6);
}

uint32_t hash_text(const char *text) {
    uint32_t h = 0x5D3B915Du;
    uint32_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        h = mix(h, *p);
        n++;
    }
    for (int shift = 0; shift < 32; shift += 8)
        h = mix(h, (n >> shift) & 255u);
    h *= 9;
    h ^= h >> 11;
    return h * 32769u;
}
