#include "support/diag.h"

#include <cstdio>

int32_t diag_mask = 0;

void diag_set_mask(int32_t mask) {
    diag_mask = mask;
}

void diag_print(const char *text, int32_t level) {
    if ((level & ~diag_mask) == 0)
        return;
    printf("%s\n", text);
    fflush(nullptr);
}
