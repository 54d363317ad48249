/*
 * VoidPointerArray: a growable array of untyped pointers that needs no heap
 * for its first 64 entries. When a push finds it full the capacity doubles
 * (64, 128, 256, ...) and the entries move to a heap block; the previous
 * heap block, if any, is released. The array does not own what it points at.
 *
 * Invariants: storage == inline_slots while capacity == 64, else storage is
 * the owned heap block; 0 <= count <= capacity; entries keep push order.
 * The object is not copyable (storage may point into itself).
 */
#ifndef VELLMORA_MANIFEST_POINTER_ARRAY_H
#define VELLMORA_MANIFEST_POINTER_ARRAY_H

#include <cstdint>

enum { VOID_POINTER_ARRAY_INLINE_SLOTS = 64 };

struct VoidPointerArray {
    void *inline_slots[VOID_POINTER_ARRAY_INLINE_SLOTS];
    void **storage;
    int32_t capacity;
    int32_t count;

    VoidPointerArray();
    ~VoidPointerArray();
    VoidPointerArray(const VoidPointerArray &) = delete;
    VoidPointerArray &operator=(const VoidPointerArray &) = delete;

    /* Appends p; 1 on success, 0 when the larger block cannot be had. */
    int32_t push(void *p);
    /* Entry at index, or null when index is outside 0 .. count-1. */
    void *get(int32_t index) const;
    /* Forgets every entry and returns to the inline slots. */
    void clear();
};

#endif
