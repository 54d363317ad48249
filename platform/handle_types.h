/*
 * The handle types the platform layer hands out, sized for every system it
 * runs on, so that no caller stores a handle in an int.
 *
 * A socket handle is pointer-sized: a Winsock SOCKET is a UINT_PTR whose
 * values are arbitrary kernel handles (not small indexes), and a POSIX
 * descriptor fits it as well. PLATFORM_NO_SOCKET (all bits set) is Winsock's
 * INVALID_SOCKET and the POSIX -1 read back into the same width.
 *
 * One type serves both systems, so no preprocessor test is needed: which
 * system is meant is chosen by the folder of sources the build compiles.
 */
#ifndef VELLMORA_PLATFORM_HANDLE_TYPES_H
#define VELLMORA_PLATFORM_HANDLE_TYPES_H

#include <cstdint>

/* SOCKET (UINT_PTR) on Windows; a non-negative descriptor, widened, on POSIX. */
typedef uintptr_t platform_socket;

static const platform_socket PLATFORM_NO_SOCKET = ~platform_socket(0);

#endif
