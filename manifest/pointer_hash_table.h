/*
 * VoidPointerHashTable: a chained hash table of untyped pointers ("things").
 *
 * The table never owns its things. It learns about them only through three
 * callbacks fixed at construction: the hash of a stored thing, the hash of a
 * lookup key, and a test whether a thing matches a key. A key that matches a
 * thing must hash like it. The file manifest uses it as its index of records
 * by file name.
 *
 * Invariants, while buckets is not null:
 *   - capacity is a power of two >= 256 and mask == capacity - 1;
 *   - every stored thing sits in exactly one node, in the chain of bucket
 *     (node hash AND mask), where node hash is thing_hash(thing) at add time;
 *   - the same pointer is never stored twice (equal keys may be);
 *   - count is the number of nodes.
 * The table doubles when an add finds count > capacity / 2 and never shrinks.
 * Growth reuses the stored hashes; the callbacks run once per add, find or
 * remove.
 *
 * Nodes come from blocks of VPHT_NODES_PER_BLOCK taken as the table grows
 * (one allocation per block, not per thing); a removed node goes to a free
 * list and is reused by the next add. Blocks are released only by clear().
 *
 * A table whose initial allocation failed (buckets null) stores nothing:
 * add reports and refuses, find returns null, remove returns 0.
 */
#ifndef VELLMORA_MANIFEST_POINTER_HASH_TABLE_H
#define VELLMORA_MANIFEST_POINTER_HASH_TABLE_H

#include <cstdint>

typedef uint32_t (*vpht_thing_hash_fn)(const void *thing);
typedef uint32_t (*vpht_key_hash_fn)(const void *key);
/* Nonzero when thing matches key. */
typedef int32_t (*vpht_compare_fn)(const void *thing, const void *key);

struct vpht_node {
    uint32_t hash;
    void *thing;
    vpht_node *next;
};

enum { VPHT_NODES_PER_BLOCK = 256 };
struct vpht_node_block {
    vpht_node_block *next; /* blocks taken before this one */
    vpht_node nodes[VPHT_NODES_PER_BLOCK];
};

struct VoidPointerHashTable {
    vpht_node **buckets;
    uint32_t capacity;
    uint32_t mask;
    int32_t count;
    vpht_thing_hash_fn thing_hash;
    vpht_key_hash_fn key_hash;
    vpht_compare_fn compare;
    vpht_node_block *blocks; /* newest first; owned */
    int32_t block_used;      /* nodes of blocks->nodes handed out so far */
    vpht_node *free_nodes;   /* removed nodes, linked through next */

    VoidPointerHashTable(vpht_thing_hash_fn thing_hash, vpht_key_hash_fn key_hash,
                         vpht_compare_fn compare);
    ~VoidPointerHashTable() { clear(); }
    VoidPointerHashTable(const VoidPointerHashTable &) = delete;
    VoidPointerHashTable &operator=(const VoidPointerHashTable &) = delete;

    /*
     * Stores thing. Returns 1 when stored, 0 when refused: a pointer already
     * stored (level-4 diagnostic), no bucket array, or no memory for the node
     * (level-1 diagnostic).
     */
    int32_t add(void *thing);
    /* A thing that matches key, or null; of several with equal keys, any one
     * (growth reorders chains). */
    void *find(const void *key) const;
    /* 1 when this very pointer was stored and is now removed, else 0. */
    int32_t remove(void *thing);
    /* Doubles the bucket array; on allocation failure keeps the old one. */
    void expand_hash_table();
    /* Drops every node and the bucket array; the things are not touched. */
    void clear();
};

/* One-at-a-time string hash with a seed and the length mixed in. */
uint32_t hash_text(const char *text);

#endif
