// The peer of a connected socket, as the WebSocket server names it in log lines and counts it.
#pragma once

#include <cstdint>
#include <string>

namespace qel::base::websocket {

// The peer's address (IPv4 dotted or IPv6 text) and port; "unknown" and 0 when the socket has none.
// An IPv4 peer of a dual-stack socket is shown as IPv4. The address is also the key under which the
// peer's sockets and connections are counted: an IPv6 address counts whole, not by its /64, which
// every device of one network shares (the link-local one above all).
void PeerOfSocket(int fd, std::string& address, uint16_t& port);

}  // namespace qel::base::websocket
