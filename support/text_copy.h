/*
 * Heap copies of texts that objects own: dup_text makes one, free_text
 * releases one through its slot and nulls the slot.
 */
#ifndef VELLMORA_SUPPORT_TEXT_COPY_H
#define VELLMORA_SUPPORT_TEXT_COPY_H

/* A heap copy of text owned by the caller; null when text is null or memory is short. */
char *dup_text(const char *text);
/* Releases *slot when it holds a text and sets it to null; a null slot is ignored. */
void free_text(char **slot);

#endif
