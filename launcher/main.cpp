/*
 * vellmora-launcher: the program's entry hands over to launcher_entry with
 * the real attempt, game start, pause and console input, the arguments in
 * UTF-8 and the console set to show UTF-8.
 */
#include "launcher/launcher_entry.h"
#include "net/tls_context.h"
#include "platform/console_output.h"
#include "platform/program_arguments.h"
#include "support/mwc_generator.h"

/*
 * global_random is seeded by its own static initialiser; this reference
 * makes sure its object file is linked into the program so that it runs.
 */
__attribute__((used)) static mwc_generator *const seeded_generator = &global_random;

int main(int argc, char **argv) {
    /* Before any other OpenSSL call: the first one fixes how the library is
     * set up, and no configuration file may take part in it. A failure is
     * reported; the attempt's own init_ssl() then fails the same way. */
    tls_library_init();
    /* Names are UTF-8 inside the program: its arguments and its output. */
    int count = 0;
    char **arguments = platform_program_arguments(argc, argv, &count);
    platform_console_output_begin();
    return launcher_entry(count, arguments, &launcher_real_hooks);
}
