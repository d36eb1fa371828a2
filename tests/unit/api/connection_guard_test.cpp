// The guard of the public API's connections: which connections it shuts down, judged from what the
// kernel reports of them (a scripted list here), how often it looks, what it logs; and its system
// side on real loopback sockets (the kernel's socket diagnostics, the shutdown of this process's socket).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/api/connection_guard.h"
#include "support/log_capture.h"
#include "support/time_scale.h"

namespace qel::test {
namespace {

namespace api = core::api;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kGuardedPort = 50051;

// The kernel's view, as a test sets it; shutting a connection down takes it off the list.
class ScriptedConnections : public api::ITcpConnections {
public:
    std::optional<std::vector<api::TcpConnection>> List(uint16_t port) override {
        listedPort = port;
        if (unreadable) {
            return std::nullopt;
        }
        return connections;
    }
    bool ShutDown(uint64_t inode) override {
        shutDown.push_back(inode);
        if (!ours) {
            return false;
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [inode](const api::TcpConnection& c) { return c.inode == inode; }),
                          connections.end());
        return true;
    }
    void Set(uint64_t inode, uint64_t received, uint32_t unread = 0) {
        for (auto& connection : connections) {
            if (connection.inode == inode) {
                connection.received = received;
                connection.unread = unread;
                return;
            }
        }
        connections.push_back({inode, "ipv4:192.168.1.20:" + std::to_string(40000 + inode), received, unread});
    }

    std::vector<api::TcpConnection> connections;
    std::vector<uint64_t> shutDown;
    bool unreadable = false;
    bool ours = true;
    uint16_t listedPort = 0;
};

struct Step {
    int atMs;           // since the first look
    uint64_t received;  // bytes received over the connection's life
    uint32_t unread = 0;
};

struct InflowCase {
    const char* name;
    std::vector<Step> steps;
    int cutAtStep;  // -1: never cut
};

// Every 100 ms for `seconds`, `perStep` more bytes each time, after `first` at the first look.
std::vector<Step> Steady(uint64_t first, uint64_t perStep, int seconds) {
    std::vector<Step> steps;
    for (int i = 0; i <= seconds * 10; ++i) {
        steps.push_back({i * 100, first + perStep * static_cast<uint64_t>(i)});
    }
    return steps;
}

// 3,000 bytes each 100 ms (under the inflow bound), none of them read by the server before
// `readAtStep`: 64 KiB wait unread from the 22nd step (2.1 s) on.
std::vector<Step> Backlog(int readAtStep, int totalSteps) {
    std::vector<Step> steps;
    for (int i = 0; i < totalSteps; ++i) {
        const uint64_t received = 3000 * static_cast<uint64_t>(i + 1);
        steps.push_back({i * 100, received, i < readAtStep ? static_cast<uint32_t>(received) : 0u});
    }
    return steps;
}

// Runs the steps of one connection through a guard; the step at which it was cut, or -1.
int CutStep(api::ConnectionGuard& guard, ScriptedConnections& connections, const std::vector<Step>& steps) {
    const auto start = Clock::now();
    for (size_t i = 0; i < steps.size(); ++i) {
        connections.Set(7, steps[i].received, steps[i].unread);
        if (!guard.Check(start + milliseconds{steps[i].atMs}).empty()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(ConnectionGuard, CutsOffOnlyAConnectionOverItsBounds) {
    constexpr uint64_t kBurst = api::ConnectionGuard::kBurst;
    const std::vector<InflowCase> cases = {
        // An app at its limit of ten calls a second, a few hundred bytes each, after its first calls.
        {"an app at its call limit", Steady(1500, 300, 5), -1},
        {"a first burst of exactly the burst allowance", Steady(kBurst, 0, 2), -1},
        {"a first burst over the burst allowance", Steady(kBurst + 1, 0, 2), 0},
        // 3 KiB each 100 ms stays under 32 KiB a second; 4 KiB passes it (and the burst
        // allowance) in the fifth period.
        {"a steady inflow under the bound", Steady(3072, 3072, 3), -1},
        {"a steady inflow over the bound", Steady(4096, 4096, 3), 4},
        {"64 KiB left unread for a second", Backlog(40, 40), 31},
        {"64 KiB read before a second has passed", Backlog(31, 40), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connections = std::make_shared<ScriptedConnections>();
        api::ConnectionGuard guard(kGuardedPort, connections);
        const int cutAt = CutStep(guard, *connections, c.steps);
        EXPECT_EQ(cutAt, c.cutAtStep);
        EXPECT_EQ(connections->listedPort, kGuardedPort);
        EXPECT_EQ(connections->shutDown, cutAt < 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{7});
    }
}

TEST(ConnectionGuard, CutsOffTheFlooderAndLeavesTheOthers) {
    auto connections = std::make_shared<ScriptedConnections>();
    api::ConnectionGuard guard(kGuardedPort, connections);
    const auto start = Clock::now();
    connections->Set(1, 900);
    connections->Set(2, 600);
    EXPECT_TRUE(guard.Check(start).empty());
    connections->Set(1, 1200);
    connections->Set(2, 600 + 200 * 1024);
    const auto cut = guard.Check(start + milliseconds{100});
    EXPECT_EQ(cut, std::vector<std::string>{"ipv4:192.168.1.20:40002"});
    EXPECT_EQ(connections->shutDown, std::vector<uint64_t>{2});
    EXPECT_EQ(guard.WatchedCount(), 1u);
}

TEST(ConnectionGuard, LooksMoreOftenForAWhileAfterACut) {
    auto connections = std::make_shared<ScriptedConnections>();
    api::ConnectionGuard guard(kGuardedPort, connections);
    const auto start = Clock::now();
    EXPECT_EQ(guard.NextCheckIn(start), api::ConnectionGuard::kCheckPeriod);
    connections->Set(3, 1 << 20);
    ASSERT_EQ(guard.Check(start).size(), 1u);
    EXPECT_EQ(guard.NextCheckIn(start), api::ConnectionGuard::kAlertCheckPeriod);
    EXPECT_EQ(guard.NextCheckIn(start + api::ConnectionGuard::kAlertTime - milliseconds{1}),
              api::ConnectionGuard::kAlertCheckPeriod);
    EXPECT_EQ(guard.NextCheckIn(start + api::ConnectionGuard::kAlertTime), api::ConnectionGuard::kCheckPeriod);
}

TEST(ConnectionGuard, ForgetsConnectionsThatAreGoneButNotThoseItCannotSee) {
    LogCapture logs;
    auto connections = std::make_shared<ScriptedConnections>();
    api::ConnectionGuard guard(kGuardedPort, connections);
    const auto start = Clock::now();
    connections->Set(4, 6000);
    guard.Check(start);
    ASSERT_EQ(guard.WatchedCount(), 1u);
    connections->unreadable = true;
    guard.Check(start + milliseconds{100});
    guard.Check(start + milliseconds{150});
    EXPECT_EQ(guard.WatchedCount(), 1u);
    // Blind: said once, not at every look.
    EXPECT_EQ(logs.Messages("WARNING"),
              std::vector<std::string>{"gRPC API server: cannot read its connections from the kernel; no connection "
                                       "is measured until it can"});
    connections->unreadable = false;
    connections->connections.clear();
    guard.Check(start + milliseconds{200});
    EXPECT_EQ(guard.WatchedCount(), 0u);
    EXPECT_EQ(logs.Messages("INFO"), std::vector<std::string>{"gRPC API server: reads its connections again"});
}

TEST(ConnectionGuard, ReportsOnlyTheConnectionsItShutDown) {
    auto connections = std::make_shared<ScriptedConnections>();
    connections->ours = false;
    api::ConnectionGuard guard(kGuardedPort, connections);
    connections->Set(5, 1 << 20);
    EXPECT_TRUE(guard.Check(Clock::now()).empty());
    EXPECT_EQ(connections->shutDown, std::vector<uint64_t>{5});
    EXPECT_EQ(guard.WatchedCount(), 0u);
}

TEST(ConnectionGuard, LogsOneLineASecondAndCountsTheOthers) {
    LogCapture logs;
    auto connections = std::make_shared<ScriptedConnections>();
    api::ConnectionGuard guard(kGuardedPort, connections);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < 5; ++i) {
        connections->Set(10 + i, 1 << 20);
        ASSERT_EQ(guard.Check(start + milliseconds{20 * i}).size(), 1u);
    }
    EXPECT_EQ(logs.Messages("WARNING"), std::vector<std::string>{"gRPC API server: closing the connection of "
                                                                 "ipv4:192.168.1.20:40010 (1048576 bytes in one second)"});
    guard.Check(start + milliseconds{999});
    EXPECT_EQ(logs.Messages("WARNING").size(), 1u);
    guard.Check(start + milliseconds{1000});
    EXPECT_EQ(logs.Messages("WARNING").back(),
              "gRPC API server: closed 4 more connections over their bounds, the last of ipv4:192.168.1.20:40014");
}

TEST(ConnectionGuard, NamesTheUnreadBytesOfAConnectionCutForThem) {
    LogCapture logs;
    auto connections = std::make_shared<ScriptedConnections>();
    api::ConnectionGuard guard(kGuardedPort, connections);
    ASSERT_EQ(CutStep(guard, *connections, Backlog(40, 40)), 31);
    EXPECT_EQ(logs.Messages("WARNING"), std::vector<std::string>{"gRPC API server: closing the connection of "
                                                                 "ipv4:192.168.1.20:40007 (96000 bytes left unread "
                                                                 "for a second)"});
}

// A listening socket on loopback, a client connected to it and the server's side of that connection.
class LoopbackConnection {
public:
    LoopbackConnection() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return;
        }
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in local{};
        length = sizeof(local);
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        clientPort = ntohs(local.sin_port);
        struct stat status {};
        fstat(server, &status);
        serverInode = status.st_ino;
    }
    ~LoopbackConnection() {
        for (int fd : {client, server, listener}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    int listener = -1;
    int client = -1;
    int server = -1;
    uint16_t port = 0;
    uint16_t clientPort = 0;
    uint64_t serverInode = 0;
};

// The connection of `port` as listed once it shows `received` bytes, within a bound.
std::optional<api::TcpConnection> ListedWhenReceived(api::ITcpConnections& system, uint16_t port, uint64_t received) {
    const auto deadline = Clock::now() + Scaled(std::chrono::seconds{5});
    while (Clock::now() < deadline) {
        auto listed = system.List(port);
        if (listed && listed->size() == 1 && listed->front().received >= received) {
            return listed->front();
        }
        std::this_thread::sleep_for(milliseconds{10});
    }
    return std::nullopt;
}

TEST(SystemTcpConnections, ListsAConnectionOfThePortWithWhatItReceived) {
    auto system = api::MakeSystemTcpConnections();
    ASSERT_NE(system, nullptr) << "the kernel's socket diagnostics cannot be opened";
    LoopbackConnection loopback;
    ASSERT_GE(loopback.server, 0);
    const std::string data(1500, 'x');
    ASSERT_EQ(send(loopback.client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

    // Only the server's side: the client's socket has the port as its peer's, the listener has no peer.
    auto listed = ListedWhenReceived(*system, loopback.port, data.size());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->inode, loopback.serverInode);
    EXPECT_EQ(listed->peer, "ipv4:127.0.0.1:" + std::to_string(loopback.clientPort));
    EXPECT_EQ(listed->received, data.size());
    EXPECT_EQ(listed->unread, data.size());

    char buffer[2048];
    ASSERT_EQ(recv(loopback.server, buffer, sizeof(buffer), 0), static_cast<ssize_t>(data.size()));
    listed = ListedWhenReceived(*system, loopback.port, data.size());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->unread, 0u);
}

TEST(SystemTcpConnections, ShutsDownThisProcesssSocketOfTheConnection) {
    auto system = api::MakeSystemTcpConnections();
    ASSERT_NE(system, nullptr);
    LoopbackConnection loopback;
    ASSERT_GE(loopback.server, 0);
    EXPECT_FALSE(system->ShutDown(0));
    ASSERT_TRUE(system->ShutDown(loopback.serverInode));
    // The peer sees the end of the connection, and the server's descriptor reads its end too.
    pollfd waiting{loopback.client, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, static_cast<int>(Scaled(std::chrono::seconds{5}).count())), 1);
    char byte = 0;
    EXPECT_EQ(recv(loopback.client, &byte, 1, 0), 0);
    EXPECT_EQ(recv(loopback.server, &byte, 1, 0), 0);
    auto listed = system->List(loopback.port);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace qel::test
