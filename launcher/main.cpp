/*
 * vellmora-launcher: the program's entry hands over to launcher_entry with
 * the real attempt, game start, pause and console input.
 */
#include "launcher/launcher_entry.h"
#include "net/tls_context.h"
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
    return launcher_entry(argc, argv, &launcher_real_hooks);
}
