/*
 * The program's arguments as UTF-8, whatever the system hands main().
 *
 * POSIX passes the bytes of the command line as they are: argv is returned
 * unchanged. Windows hands main() the arguments in the system code page,
 * where a name outside it (a Cyrillic folder on a French system) arrives as
 * '?'. There the arguments are read again from the wide command line
 * (GetCommandLineW, split by CommandLineToArgvW) and converted to UTF-8;
 * when that fails, argv is returned unchanged.
 *
 * The returned vector (count in *count, null-terminated) lives until the
 * program ends.
 */
#ifndef VELLMORA_PLATFORM_PROGRAM_ARGUMENTS_H
#define VELLMORA_PLATFORM_PROGRAM_ARGUMENTS_H

char **platform_program_arguments(int argc, char **argv, int *count);

#endif
