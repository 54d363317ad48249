/*
 * Duplicates text with malloc, terminator included, and releases it with free, so a slot must hold
 * a malloc-family pointer or null.
 */
#include "support/text_copy.h"

#include <cstdlib>
#include <cstring>

char *dup_text(const char *text) {
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

void free_text(char **slot) {
    if (slot == nullptr)
        return;
    free(*slot);
    *slot = nullptr;
}
