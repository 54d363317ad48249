/* The one launcher state of the process: no options, no lock. */
#include "launcher/launcher_state.h"

launcher_state launcher = {0, 0, "", 0, PLATFORM_NO_LOCK};
