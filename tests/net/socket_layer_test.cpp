/*
 * Socket layer: the errno translation table, the transient rule, the
 * dotted-quad rule, address resolution and the start-up flag.
 */
#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/common/test_util.h"

TEST(SocketLayer, MapsErrorNumbersByMeaning) {
#ifdef _WIN32
    GTEST_SKIP()
        << "errno numbers: Winsock's own table is checked in tests/platform/socket_test.cpp";
#endif
    // Several error numbers share one code, and those without a code of their own, such as ENOENT
    // or EACCES, fall back to -1. Zero, meaning no error, maps to -2, so a result of 0 is never
    // expected from the table.
    const struct {
        int error_number;
        int32_t code;
    } table[] = {
        {0, -2},
        {EBADF, -11},
        {EINVAL, -11},
        {ENOTSOCK, -11},
        {EFAULT, -12},
        {EMFILE, -13},
        {ENFILE, -13},
        {ENOBUFS, -14},
        {ENOMEM, -14},
        {EMSGSIZE, -15},
        {EADDRINUSE, -16},
        {ESHUTDOWN, -20},
        {EPIPE, -20},
        {ECONNABORTED, -21},
        {ECONNRESET, -21},
        {EHOSTDOWN, -22},
        {EHOSTUNREACH, -23},
        {ENETDOWN, -24},
        {ENETUNREACH, -25},
        {ENETRESET, -26},
        {EAGAIN, -30},
        {EWOULDBLOCK, -30},
        {EINPROGRESS, -31},
        {EINTR, -32},
        {ECONNREFUSED, -40},
        {ETIMEDOUT, -41},
        {EALREADY, -42},
        {EISCONN, -43},
        {ENOTCONN, -44},
        {ENOENT, -1},
        {EACCES, -1},
        {EADDRNOTAVAIL, -1},
    };
    for (const auto &row : table) {
        EXPECT_EQ(map_socket_error_number(row.error_number), row.code)
            << "errno " << row.error_number << " (" << strerror(row.error_number) << ")";
        // map_socket_error() takes its input from errno. It is set directly before the call
        // because the check and the message above may have changed it.
        errno = row.error_number;
        EXPECT_EQ(map_socket_error(), row.code) << "errno " << row.error_number;
    }
}

TEST(SocketLayer, OnlyWouldBlockInProgressInterruptedAndNoneAreTransient) {
    // The range covers every code in the translation table, the unused numbers between them, and 0
    // and 1, so a code added to the transient set by mistake is noticed. -2, the code for no
    // error, counts as transient.
    for (int32_t code = -50; code <= 1; ++code) {
        bool transient = code == -30 || code == -31 || code == -32 || code == -2;
        EXPECT_EQ(is_transient_socket_error(code), transient ? 1 : 0) << "code " << code;
    }
}

TEST(SocketLayer, DottedQuadRule) {
    // A part may have at most nine digits, leading zeros included: 000000001 passes and the same
    // value with ten digits does not. Each part must lie between 0 and 255, there must be exactly
    // four, and a trailing blank or a sign is refused.
    const struct {
        const char *text;
        int32_t expected;
    } table[] = {
        {"192.168.1.20", 1},    {"0.0.0.0", 1},
        {"255.255.255.255", 1}, {"007.1.1.1", 1},
        {"000000001.1.1.1", 1}, {"0000000001.1.1.1", 0},
        {"1.2.3", 0},           {"1.2.3.4.5", 0},
        {"256.1.1.1", 0},       {"1.256.1.1", 0},
        {"1..2.3", 0},          {"1.2.3.", 0},
        {".1.2.3", 0},          {"", 0},
        {"1.2.3.a", 0},         {"1.2.3.4 ", 0},
        {"-1.2.3.4", 0},        {"99999999999.1.1.1", 0},
        {"localhost", 0},
    };
    for (const auto &row : table)
        EXPECT_EQ(is_dotted_quad(row.text), row.expected) << "\"" << row.text << "\"";
    EXPECT_EQ(is_dotted_quad(nullptr), 0);
}

// Fills the whole record with 0xA5 so that any byte a function writes can be told from one it left
// alone. Both bytes of the port are equal, so it reads 0xA5A5 in either byte order.
static ipv4_socket_address patterned_address() {
    ipv4_socket_address address;
    memset(&address, 0xA5, sizeof(address));
    return address;
}

TEST(SocketLayer, DottedQuadResolvesWithoutLookupAndWritesOnlyFamilyAndAddress) {
    const struct {
        const char *text;
        const char *expected;
    } table[] = {
        {"192.168.1.20", "192.168.1.20"},
        /* Leading zeros are decimal, not octal: 010 is ten. */
        {"010.001.000.255", "10.1.0.255"},
        {"000000001.1.1.1", "1.1.1.1"},
    };
    for (const auto &row : table) {
        ipv4_socket_address address = patterned_address();
        ASSERT_EQ(resolve_ipv4_address(row.text, &address), 1) << row.text;
        // 2 is the value of AF_INET.
        EXPECT_EQ(address.family, 2);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address.address, text, sizeof(text));
        EXPECT_STREQ(text, row.expected);
        // Resolving does not set the port or clear the padding, so a caller has to fill in those
        // fields itself.
        EXPECT_EQ(address.port, 0xA5A5);
        for (uint8_t byte : address.zero)
            EXPECT_EQ(byte, 0xA5);
    }
}

TEST(SocketLayer, NamesGoThroughTheLookup) {
    /* localhost comes from the hosts file: no traffic leaves the machine. */
    ipv4_socket_address address = patterned_address();
    ASSERT_EQ(resolve_ipv4_address("localhost", &address), 1);
    EXPECT_EQ(address.family, 2);
    // The address is stored in network order and must be converted before its first byte is taken.
    // Only 127 is required, which accepts any loopback address the hosts file gives.
    EXPECT_EQ(ntohl(address.address) >> 24, 127u);
    EXPECT_EQ(address.port, 0xA5A5);
}

TEST(SocketLayer, FailedLookupLeavesTheRecordAndPrintsNothing) {
    ipv4_socket_address address = patterned_address();
    check_socket_stack_startup(); /* its one-time trace is not under test here */
    captured_stdout out;
    /* An empty name fails inside the resolver without asking any server. */
    EXPECT_EQ(resolve_ipv4_address("", &address), 0);
    EXPECT_EQ(out.text(), "");
    ipv4_socket_address untouched = patterned_address();
    // The whole record can be compared bytewise because both were filled by memset, padding
    // included. A failed lookup must not even have set the family.
    EXPECT_EQ(memcmp(&address, &untouched, sizeof(address)), 0);
}

TEST(SocketLayer, StartupTracesOnceAndSetsTheFlag) {
    // The flag is shared by the whole process and earlier tests may have set it. Clearing it makes
    // the first call below trace again, while the second finds it set and stays silent.
    socket_stack_started = 0;
    captured_stdout out;
    check_socket_stack_startup();
    check_socket_stack_startup();
    EXPECT_EQ(out.text(), "check_socket_stack_startup(), WSAStartup success.\n");
    EXPECT_EQ(socket_stack_started, 1);
}

TEST(SocketLayer, WaitReportsTimeOutAndFailureAsCodes) {
    platform_socket_readiness readiness;
    /* A handle that is no socket: the wait fails with the bad-socket code. */
    EXPECT_EQ(socket_wait(PLATFORM_NO_SOCKET, 0, 0, &readiness), -11);
    // The same code comes back for the other value of the second argument and for a non-zero wait,
    // so a bad handle is not reported as a time-out.
    EXPECT_EQ(socket_wait(PLATFORM_NO_SOCKET, 1, 1000, &readiness), -11);
}
