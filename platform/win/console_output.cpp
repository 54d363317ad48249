/*
 * Windows console output in UTF-8 for the run (see console_output.h):
 * SetConsoleOutputCP(CP_UTF8), the previous code page kept and set back at
 * exit. Without a console (output redirected, no window) GetConsoleOutputCP
 * gives 0 and nothing is changed.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console_output.h"

static UINT previous_code_page = 0; /* 0: the console is not ours to give back */
static bool exit_handler_set = false;

static void restore_at_exit() {
    platform_console_output_end();
}

void platform_console_output_begin() {
    if (previous_code_page != 0)
        return;
    UINT current = GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8)
        return;
    if (!SetConsoleOutputCP(CP_UTF8))
        return;
    previous_code_page = current;
    if (!exit_handler_set)
        exit_handler_set = atexit(restore_at_exit) == 0;
}

void platform_console_output_end() {
    if (previous_code_page == 0)
        return;
    /* What the program wrote must reach the console while it reads UTF-8. */
    fflush(nullptr);
    SetConsoleOutputCP(previous_code_page);
    previous_code_page = 0;
}
