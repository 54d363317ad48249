/*
 * Socket layer: start-up flag, error translation, the one-socket wait,
 * dotted-quad test and IPv4 name resolution. The system calls and the table
 * of native error numbers live in the platform layer (platform/socket.h).
 */
#include "net/socket_layer.h"

#include <cstring>

#include "support/diag.h"

int32_t socket_stack_started = 0;

void check_socket_stack_startup() {
    if (socket_stack_started)
        return;
    if (!platform_socket_startup(nullptr)) {
        diag_print("Error in check_socket_stack_startup(), WSAStartup failed.", DIAG_STARTUP);
        return;
    }
    diag_print("check_socket_stack_startup(), WSAStartup success.", DIAG_TRACE);
    socket_stack_started = 1;
}

int32_t map_socket_error_number(int error_number) {
    return platform_socket_error_code(error_number);
}

int32_t map_socket_error() {
    return platform_socket_error_code(platform_socket_last_error());
}

int32_t is_transient_socket_error(int32_t code) {
    return code == sock_err_would_block || code == sock_err_in_progress ||
           code == sock_err_interrupted || code == sock_err_none;
}

int32_t socket_wait(platform_socket handle, int for_write, int32_t timeout_ms,
                    platform_socket_readiness *readiness) {
    int os_error = 0;
    int count = platform_socket_wait(handle, for_write, timeout_ms, readiness, &os_error);
    if (count < 0)
        return map_socket_error_number(os_error);
    return count;
}

int32_t is_dotted_quad(const char *text) {
    if (!text || !*text)
        return 0;
    int32_t dots = 0;
    int32_t digits = 0;
    int32_t group_value = 0;
    int32_t group_digits = 0;
    for (const char *p = text;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            ++digits;
            ++group_digits;
            /* Leading zeros keep the value small; stop growing past 255 so a
             * long run of digits cannot overflow. */
            if (group_value <= 255)
                group_value = group_value * 10 + (c - '0');
            continue;
        }
        if (c != '.' && c != '\0')
            return 0;
        /* End of a group: it must be non-empty and at most 255. */
        if (group_digits == 0 || group_value > 255)
            return 0;
        if (c == '\0')
            break;
        ++dots;
        group_value = 0;
        group_digits = 0;
    }
    return dots == 3 && digits >= 4 && digits <= 12;
}

int32_t resolve_ipv4_address(const char *host, ipv4_socket_address *address) {
    if (!host || !address)
        return 0;
    if (is_dotted_quad(host)) {
        /* inet_addr reads each group as decimal here: leading zeros are
         * accepted by is_dotted_quad but inet_addr would read them as octal,
         * so the groups are converted by hand. */
        uint32_t value = 0;
        uint32_t group = 0;
        for (const char *p = host;; ++p) {
            if (*p >= '0' && *p <= '9') {
                group = group * 10 + static_cast<uint32_t>(*p - '0');
            } else {
                value = (value << 8) | group;
                group = 0;
                if (*p == '\0')
                    break;
            }
        }
        /* Network byte order: the first group is the first byte in memory. */
        uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                            uint8_t(value)};
        memcpy(&address->address, bytes, sizeof(bytes));
        address->family = PLATFORM_AF_INET;
        return 1;
    }
    check_socket_stack_startup();
    uint32_t found = 0;
    if (!platform_resolve_ipv4(host, &found))
        return 0;
    address->address = found;
    address->family = PLATFORM_AF_INET;
    return 1;
}
