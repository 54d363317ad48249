/*
 * vellmora-launcher: the program's entry hands over to launcher_entry with
 * the real attempt, game start, pause and console input.
 */
#include "launcher/launcher_entry.h"
#include "support/mwc_generator.h"

/*
 * global_random is seeded by its own static initialiser; this reference
 * makes sure its object file is linked into the program so that it runs.
 */
__attribute__((used)) static mwc_generator *const seeded_generator = &global_random;

int main(int argc, char **argv) {
    return launcher_entry(argc, argv, &launcher_real_hooks);
}
