/*
 * POSIX program arguments: the command line's bytes, as main() got them
 * (see program_arguments.h).
 */
#include "platform/program_arguments.h"

char **platform_program_arguments(int argc, char **argv, int *count) {
    *count = argc;
    return argv;
}
