/*
 * The system's trusted roots as the TLS layer receives them: on Windows
 * every certificate of the "ROOT" store, each a DER certificate OpenSSL
 * parses whole; on POSIX none (OpenSSL reads the system bundle itself).
 */
#include "platform/system_trust.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

namespace {

struct seen_roots {
    int32_t count = 0;
    int32_t parsed = 0;
};

void take_root(void *user_data, const unsigned char *der, int32_t length) {
    seen_roots *seen = static_cast<seen_roots *>(user_data);
    seen->count++;
    const unsigned char *p = der;
    X509 *certificate = d2i_X509(nullptr, &p, length);
    if (certificate != nullptr && p == der + length)
        seen->parsed++;
    X509_free(certificate);
}

TEST(PlatformSystemTrust, RootsArriveAsWholeDerCertificates) {
    seen_roots seen;
    int32_t os_error = -1;
    int32_t count = platform_each_trusted_root(take_root, &seen, &os_error);
    EXPECT_EQ(os_error, 0);
    EXPECT_EQ(count, seen.count);
#ifdef _WIN32
    EXPECT_GT(count, 0) << "the ROOT store holds no certificate";
    EXPECT_EQ(seen.parsed, seen.count);
#else
    EXPECT_EQ(count, 0);
#endif
}

} // namespace
