// The browser's Origin header of a WebSocket handshake, and the rule by which a server tells a page
// of its own host from a page of any other web site that a browser would let connect as well.
#pragma once

#include <string>
#include <string_view>

namespace qel::base::websocket {

// The host of an Origin header ("http://unit.local:8080" → "unit.local", "http://[fe80::1]" →
// "fe80::1") or of a Host header ("unit.local:3001" → "unit.local"), in lower case and without a
// final dot; empty when there is none (an opaque origin "null", a malformed text).
std::string OriginHost(std::string_view origin);
std::string HostHeaderHost(std::string_view host);

// Whether a handshake whose Origin header is `origin` comes from a page of the host that the
// browser addressed, `host` being the handshake's Host header: the two host names must be equal
// (the ports may differ: the pages are served by another server of the same unit). An opaque
// origin ("null": a sandboxed frame of any site, a page opened from a file) and anything unreadable
// are not let in.
bool IsSameHostOrigin(std::string_view origin, std::string_view host);

// Whether `host`, a Host header's host as HostHeaderHost gives it, is a name under which a browser
// on the boat's network reaches the unit itself: an IPv4 or IPv6 address, "localhost", the unit's
// host name `ownName` (with or without ".local"), or any ".local" name (multicast DNS, answered on
// the local network only). A web site's name made to resolve to the unit's address (DNS rebinding)
// passes IsSameHostOrigin, as page and WebSocket then share that name, but is none of these.
bool IsUnitHostName(std::string_view host, std::string_view ownName);

// IsSameHostOrigin, and the Host header is one of the unit's names (IsUnitHostName with this
// machine's host name, read at each call).
bool IsSameUnitHostOrigin(std::string_view origin, std::string_view host);

}  // namespace qel::base::websocket
