// The origin rule of a WebSocket handshake: which Origin and Host headers name the same host.
#include <gtest/gtest.h>

#include "base/websocket/origin.h"

namespace qel::base::websocket {
namespace {

struct Case {
    const char* origin;
    const char* host;
    bool accepted;
};

TEST(WebsocketOrigin, OnlyAPageOfTheAddressedHostIsLetIn) {
    const Case cases[] = {
        // The unit's own pages, served on another port of the same name or address.
        {"http://192.168.4.1", "192.168.4.1:3001", true},
        {"http://192.168.4.1:8080", "192.168.4.1:3001", true},
        {"https://Unit.Local.", "unit.local:3001", true},
        {"http://[FE80::1]:80", "[fe80::1]:3001", true},
        {"http://localhost:8000/", "localhost", true},
        // Any other web site.
        {"http://evil.example.com", "192.168.4.1:3001", false},
        {"http://192.168.4.1.evil.example.com", "192.168.4.1:3001", false},
        {"http://evil.example.com", "evil.example.com.192.168.4.1:3001", false},
        {"http://127.0.0.2:8000", "127.0.0.1:3001", false},
        {"http://user@192.168.4.1", "192.168.4.1:3001", false},
        {"http://[fe80::2]", "[fe80::1]:3001", false},
        // Opaque or unreadable origins, and a handshake without a Host header.
        {"null", "192.168.4.1:3001", false},
        {"file://", "127.0.0.1:3001", false},
        {"", "192.168.4.1:3001", false},
        {"192.168.4.1", "192.168.4.1:3001", false},
        {"http://", ":3001", false},
        {"http://fe80::1", "fe80::1", false},
        {"http://192.168.4.1", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSameHostOrigin(c.origin, c.host), c.accepted) << c.origin << " for " << c.host;
    }
}

TEST(WebsocketOrigin, HostsAreReadWithoutPortCaseOrFinalDot) {
    EXPECT_EQ(OriginHost("HTTP://Unit.Local.:8080/page"), "unit.local");
    EXPECT_EQ(OriginHost("http://[fe80::1%25eth0]:1"), "fe80::1%25eth0");
    EXPECT_EQ(OriginHost("null"), "");
    EXPECT_EQ(HostHeaderHost("Unit.Local:3001"), "unit.local");
    EXPECT_EQ(HostHeaderHost("[::1]:3001"), "::1");
    EXPECT_EQ(HostHeaderHost("[::1]x"), "");
}

}  // namespace
}  // namespace qel::base::websocket
