/*
 * VoidPointerArray growth: the first 64 entries live inside the object; each
 * time the array is full the capacity doubles and the entries move to a new
 * heap block, after which the previous heap block (never the inline slots)
 * is released.
 */
#include "manifest/pointer_array.h"

#include <cstdlib>
#include <cstring>

VoidPointerArray::VoidPointerArray()
    : storage(inline_slots), capacity(VOID_POINTER_ARRAY_INLINE_SLOTS), count(0) {}

VoidPointerArray::~VoidPointerArray() {
    clear();
}

void VoidPointerArray::clear() {
    if (storage != inline_slots)
        free(storage);
    storage = inline_slots;
    capacity = VOID_POINTER_ARRAY_INLINE_SLOTS;
    count = 0;
}

int32_t VoidPointerArray::push(void *p) {
    if (count == capacity) {
        if (capacity > INT32_MAX / 2)
            return 0;
        int32_t grown_capacity = capacity * 2;
        void **grown = static_cast<void **>(malloc(sizeof(void *) * size_t(grown_capacity)));
        if (grown == nullptr)
            return 0;
        memcpy(grown, storage, sizeof(void *) * size_t(count));
        if (storage != inline_slots)
            free(storage);
        storage = grown;
        capacity = grown_capacity;
    }
    storage[count++] = p;
    return 1;
}

void *VoidPointerArray::get(int32_t index) const {
    if (index < 0 || index >= count)
        return nullptr;
    return storage[index];
}
