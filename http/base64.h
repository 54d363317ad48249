/*
 * Base64 encoding (RFC 4648 alphabet with '=' padding, no line breaks) onto
 * the end of a bounded_string. Used for the Authorization line.
 *
 * Output characters are appended only while the string's length is below
 * BOUNDED_STRING_MAX, so a long input is cut, never overflows.
 */
#ifndef VELLMORA_HTTP_BASE64_H
#define VELLMORA_HTTP_BASE64_H

#include <cstdint>

#include "support/bounded_string.h"

/* Encodes count bytes; returns 1 while out still has room, else 0. */
int32_t base64_append(bounded_string &out, const unsigned char *bytes, int32_t count);
/* Encodes a NUL-terminated text (null encodes nothing); result as above. */
int32_t base64_append(bounded_string &out, const char *text);

#endif
