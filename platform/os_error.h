/*
 * The operating system's own error of a failed platform call, kept beside
 * the call's result so that a diagnostic can say why ("cannot remove old
 * version: Permission denied (13)"), not only that something failed.
 *
 * An os_error is the native number: errno on POSIX, GetLastError() (or
 * WSAGetLastError() for sockets) on Windows. 0 means "no error recorded".
 * Platform functions that can fail take an `int *os_error` out-parameter
 * (null allowed) and fill it only when they fail.
 */
#ifndef VELLMORA_PLATFORM_OS_ERROR_H
#define VELLMORA_PLATFORM_OS_ERROR_H

#include <cstddef>

/* The calling thread's last native error (errno / GetLastError()). */
int platform_last_error();

/*
 * Writes a one-line description of os_error, "<system text> (<number>)",
 * into buffer (always terminated when size > 0, cut to fit) and returns
 * buffer. The system text has no line end; it is UTF-8 (Windows: the
 * system's message in the user's language, converted).
 */
const char *platform_error_text(int os_error, char *buffer, size_t size);

/*
 * 1 when os_error says another program holds the file open in a way that
 * keeps it from being replaced or removed (Windows: a sharing or lock
 * violation), so that the player can be told to close that program. POSIX
 * replaces open files freely: there only EBUSY and ETXTBSY count.
 */
int platform_error_is_in_use(int os_error);

/* Stores value in *os_error when os_error is not null. */
inline void platform_set_error(int *os_error, int value) {
    if (os_error != nullptr)
        *os_error = value;
}

#endif
