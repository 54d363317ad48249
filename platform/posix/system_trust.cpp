/*
 * POSIX: no store is enumerated; the TLS library's default locations (the
 * distribution's bundle) are the trusted roots.
 */
#include "platform/system_trust.h"

int32_t platform_each_trusted_root(platform_certificate_fn, void *, int32_t *os_error) {
    if (os_error != nullptr)
        *os_error = 0;
    return 0;
}
