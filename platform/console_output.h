/*
 * The console the program writes to, for the length of the run.
 *
 * Everything the program prints is UTF-8 (names from the update list
 * included). A Windows console shows bytes in its output code page, which
 * is a legacy one by default, so the run sets it to UTF-8 and gives the
 * console back as it found it when the program ends or hands the console to
 * another program. POSIX terminals take the bytes as they are: both calls
 * do nothing there.
 *
 * Call platform_console_output_begin once at the start; the code page is
 * restored at exit (an exit handler) or by platform_console_output_end,
 * whichever comes first. Both may be called again; begin after end takes
 * the console anew. Output that is not a console (a file, a pipe) is not
 * changed: the bytes go out as they are.
 */
#ifndef VELLMORA_PLATFORM_CONSOLE_OUTPUT_H
#define VELLMORA_PLATFORM_CONSOLE_OUTPUT_H

void platform_console_output_begin();
void platform_console_output_end();

#endif
