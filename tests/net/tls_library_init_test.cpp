/*
 * OpenSSL starts without reading a configuration file: a planted
 * openssl.cnf that would leave the library without algorithms (it loads
 * only the "null" provider, so SHA-256 and every cipher become unavailable)
 * must change nothing for the launcher. Each case runs in a fresh process,
 * since the first OpenSSL call of a process fixes its initialisation; the
 * same planted file is first shown to break a process that does load it,
 * so the fixture is known to bite.
 */
#include "net/tls_context.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "tests/common/test_util.h"

namespace {

enum { WORKS = 0, SHA256_FAILED = 3, NO_TLS_CONTEXT = 4 };

const char PLANTED_CONFIGURATION[] = "openssl_conf = openssl_init\n"
                                     "[openssl_init]\n"
                                     "providers = provider_sect\n"
                                     "[provider_sect]\n"
                                     "null = null_sect\n"
                                     "[null_sect]\n"
                                     "activate = 1\n";

/* SHA-256 of "abc" as the launcher's checks compute it. */
bool sha256_works() {
    static const unsigned char expected[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                               0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                               0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                               0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr) == 1 && length == 32 &&
           memcmp(digest, expected, 32) == 0;
}

/* The process's end status for what its OpenSSL can still do. */
int library_status() {
    if (!sha256_works())
        return SHA256_FAILED;
    if (!init_ssl() || ssl_context == nullptr)
        return NO_TLS_CONTEXT;
    return WORKS;
}

void plant_configuration(const std::string &path) {
    write_file(path, PLANTED_CONFIGURATION);
#ifdef _WIN32
    _putenv_s("OPENSSL_CONF", path.c_str());
#else
    setenv("OPENSSL_CONF", path.c_str(), 1);
#endif
}

} // namespace

TEST(TlsLibraryInit, PlantedConfigurationChangesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    temp_dir dir;
    const std::string planted = dir.file("openssl.cnf");
    /* The fixture: a process that loads configuration is crippled by it. */
    EXPECT_EXIT(
        {
            plant_configuration(planted);
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
            exit(sha256_works() ? WORKS : SHA256_FAILED);
        },
        ::testing::ExitedWithCode(SHA256_FAILED), "");
    /* The launcher's start: its first OpenSSL call, then everything else. */
    EXPECT_EXIT(
        {
            plant_configuration(planted);
            tls_library_init();
            exit(library_status());
        },
        ::testing::ExitedWithCode(WORKS), "");
    /* init_ssl() alone, as the first call, closes the door as well. */
    EXPECT_EXIT(
        {
            plant_configuration(planted);
            int status = init_ssl() ? library_status() : NO_TLS_CONTEXT;
            exit(status);
        },
        ::testing::ExitedWithCode(WORKS), "");
}
