/*
 * Building a Windows command line from an argument vector.
 *
 * Windows hands a program one command line, which the C run time of the
 * started program cuts back into argv. The CRT's exec calls join their
 * arguments with single spaces and quote nothing, so an argument holding a
 * blank or a quote would arrive cut apart or changed; each argument is
 * therefore quoted beforehand by the rules the Microsoft C run time parses
 * with:
 *   - an argument that is not empty and holds no blank (space, tab, line
 *     feed, vertical tab) and no '"' is passed as it is;
 *   - otherwise it is put between '"'; inside, a run of n backslashes
 *     followed by '"' becomes 2n+1 backslashes and '"', a run of n
 *     backslashes at the end becomes 2n backslashes (so the closing quote
 *     stays a quote), and every other character is copied;
 *   - the empty argument is "".
 *
 * Pure text work without an operating-system call, built on every system
 * so that the rules are tested everywhere.
 */
#ifndef VELLMORA_PLATFORM_COMMAND_LINE_H
#define VELLMORA_PLATFORM_COMMAND_LINE_H

#include <cstddef>

/*
 * Writes the quoted form of argument into out (terminated) when it fits in
 * size bytes. Returns the length of the quoted form without the terminator,
 * whether or not it fitted, so a caller can size its buffer with a first
 * call of size 0 (out may then be null).
 */
size_t platform_quote_argument(const char *argument, char *out, size_t size);

#endif
