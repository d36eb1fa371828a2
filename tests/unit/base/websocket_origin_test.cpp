// The origin rule of a WebSocket handshake: which Origin and Host headers name the same host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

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

TEST(WebsocketOrigin, OnlyNamesOfTheUnitItselfAreLetInAsHost) {
    struct HostCase {
        const char* host;  // as HostHeaderHost gives it
        bool accepted;
    };
    const HostCase cases[] = {
        // Addresses, the loop-back name, the unit's own name and multicast DNS names.
        {"192.168.4.1", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"fe80::1", true},
        {"fe80::1%25eth0", true},
        {"2001:db8::7", true},
        {"::ffff:192.168.4.1", true},
        {"localhost", true},
        {"qel-unit", true},
        {"qel-unit.local", true},
        {"boat-display.local", true},
        // Names of web sites (a rebinding attacker's), and names that only look like the above.
        {"attacker.example", false},
        {"qel-unit.attacker.example", false},
        {"192.168.4.1.attacker.example", false},
        {"localhost.attacker.example", false},
        {"attacker.example.local.attacker.example", false},
        {"qel-unit2", false},
        {"local", false},
        {".local", false},
        {"localhost2", false},
        {"192.168.4", false},
        {"fe80::1::2", false},
        {"", false},
    };
    for (const HostCase& c : cases) {
        EXPECT_EQ(IsUnitHostName(c.host, "qel-unit"), c.accepted) << c.host;
    }
    // The unit's name is compared as a host name: without case or final dot.
    EXPECT_TRUE(IsUnitHostName("qel-unit", "QEL-Unit."));
    EXPECT_FALSE(IsUnitHostName("", ""));
    EXPECT_FALSE(IsUnitHostName("qel-unit", ""));
}

TEST(WebsocketOrigin, TheAdministrationRuleAddsTheUnitsNamesToTheSameHostRule) {
    char ownName[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(ownName, sizeof(ownName) - 1), 0);
    const std::string own = HostHeaderHost(ownName);
    const Case cases[] = {
        {"http://192.168.4.1", "192.168.4.1:3001", true},
        {"http://[fe80::1]:80", "[fe80::1]:3001", true},
        {"http://localhost:8000", "localhost:3001", true},
        {"http://qel-unit.local", "Qel-Unit.local:3001", true},
        // A rebound web site: page and WebSocket share the name, which is not the unit's.
        {"http://attacker.example", "attacker.example:3001", false},
        {"http://attacker.example:8080", "attacker.example", false},
        // What the same-host rule refuses stays refused.
        {"http://evil.example.com", "192.168.4.1:3001", false},
        {"null", "localhost:3001", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSameUnitHostOrigin(c.origin, c.host), c.accepted) << c.origin << " for " << c.host;
    }
    if (!own.empty()) {
        EXPECT_TRUE(IsSameUnitHostOrigin("http://" + own + ":8000", own + ":3001")) << own;
    }
}

}  // namespace
}  // namespace qel::base::websocket
