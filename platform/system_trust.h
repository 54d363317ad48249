/*
 * The system's store of trusted root certificates, as DER bytes handed to a
 * callback one certificate at a time, for the TLS layer to add to its own
 * store. On Windows that is the "ROOT" system store of the certificate API
 * (win/system_trust.cpp); on POSIX systems the TLS library reads the system
 * bundle from its own default locations, so nothing is enumerated here
 * (posix/system_trust.cpp).
 */
#ifndef VELLMORA_PLATFORM_SYSTEM_TRUST_H
#define VELLMORA_PLATFORM_SYSTEM_TRUST_H

#include <cstdint>

/* One certificate's DER encoding, valid for the length of the call. */
typedef void (*platform_certificate_fn)(void *user_data, const unsigned char *der, int32_t length);

/*
 * Calls each(user_data, der, length) for every certificate of the system's
 * trusted root store. Returns the number of certificates handed over, 0 where
 * the platform has no such store to enumerate, or -1 when the store cannot be
 * opened (*os_error then holds the system's error number).
 */
int32_t platform_each_trusted_root(platform_certificate_fn each, void *user_data,
                                   int32_t *os_error);

#endif
