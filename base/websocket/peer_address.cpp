#include "base/websocket/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qel::base::websocket {

void PeerOfSocket(int fd, std::string& address, uint16_t& port) {
    address = "unknown";
    port = 0;
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
        if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text)) != nullptr) {
            address = text;
        }
        port = ntohs(in4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text)) != nullptr) {
                address = text;
            }
        } else if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) {
            address = text;
        }
        port = ntohs(in6->sin6_port);
    }
}

}  // namespace qel::base::websocket
