// Whether this host has the IPv6 loopback address [::1]. A kernel or container with IPv6 switched
// off has none: that is a condition of the machine, which no set-up step can change, so a test that
// needs [::1] skips there, everywhere (CI included), and says so.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qel::test {

inline bool Ipv6LoopbackAvailable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

inline constexpr const char* kNoIpv6Loopback =
    "this machine has no IPv6 loopback address (IPv6 is switched off in its kernel or container)";

}  // namespace qel::test
