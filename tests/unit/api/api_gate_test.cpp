// The API's gate with real sockets: the test plays the clients and the server (the ends the gate
// hands over), and watches what passes, what ends a connection and who is let in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <easylogging++.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/stranger_budget.h"
#include "core/api/api_gate.h"
#include "support/accept_counting_budget.h"
#include "support/http2_frames.h"
#include "support/log_capture.h"
#include "support/time_scale.h"

namespace qel::test::api_gate_test {
namespace {

using namespace h2;
using base::StrangerBudget;
using core::api::ApiGate;
using core::api::PeerLedger;
using std::chrono::milliseconds;

// The server's side: the ends the gate hands over, in order.
class Handed {
public:
    ApiGate::HandOver Taker() {
        return [this](int fd) {
            std::lock_guard<std::mutex> lock(_mutex);
            _fds.push_back(fd);
            _arrived.notify_all();
        };
    }
    int Next() {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_arrived.wait_for(lock, Scaled(std::chrono::seconds{5}), [this] { return !_fds.empty(); })) {
            return -1;
        }
        const int fd = _fds.front();
        _fds.pop_front();
        return fd;
    }
    size_t Waiting() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _fds.size();
    }
    ~Handed() {
        for (int fd : _fds) {
            close(fd);
        }
    }

private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::deque<int> _fds;
};

int Connect(uint16_t port, const char* from = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads until `size` bytes came, the peer closed or the wait ran out; `closed` tells whether it closed.
std::string Receive(int fd, size_t size, bool* closed = nullptr) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds{5});
    if (closed != nullptr) {
        *closed = false;
    }
    while (got.size() < size && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), size - got.size()), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            if (closed != nullptr) {
                *closed = true;
            }
            break;
        }
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    return got;
}

// Reads what comes until the peer closes; true when it closed within the wait.
bool ClosesAfter(int fd, std::string* rest = nullptr) {
    bool closed = false;
    std::string got = Receive(fd, 1 << 20, &closed);
    if (rest != nullptr) {
        *rest = got;
    }
    return closed;
}

class ApiGateTest : public ::testing::Test {
protected:
    void Open(ApiGate::Limits limits = {}, std::shared_ptr<StrangerBudget> budget = nullptr) {
        gate = std::make_unique<ApiGate>("test API", limits, handed.Taker());
        gate->SetBudget(std::move(budget));
        ASSERT_TRUE(gate->Listen("127.0.0.1", 0));
        gate->Start();
    }
    void TearDown() override {
        if (gate) {
            gate->Stop();
        }
    }
    // The client's preface, passed on to the server. Returns the server's end, the preface read
    // from it.
    int Speak(int client) {
        Send(client, kPreface);
        const int server = handed.Next();
        EXPECT_EQ(Receive(server, kPreface.size()), kPreface);
        return server;
    }

    LogCapture logs;
    Handed handed;
    std::unique_ptr<ApiGate> gate;
};

TEST_F(ApiGateTest, BytesPassBothWaysUnchangedAndTheServerKnowsTheClientByItsOwnAddress) {
    Open();
    const int client = Connect(gate->Port());
    const int server = Speak(client);
    ASSERT_GE(server, 0);
    EXPECT_EQ(ApiGate::PeerOf("fd:" + std::to_string(server)), "ipv4:127.0.0.1:" + std::to_string(LocalPort(client)));
    EXPECT_EQ(ApiGate::PeerOf("ipv4:10.1.2.3:4000"), "ipv4:10.1.2.3:4000");
    // The address alone, by which the end point takes its waiting calls in turn.
    for (const auto& [peer, address] : std::vector<std::pair<std::string, std::string>>{
             {"ipv4:10.1.2.3:4000", "10.1.2.3"},
             {"ipv6:%5Bfe80::1:2%5D:4000", "fe80::1:2"},
             {"ipv6:%5B::ffff:10.1.2.3%5D:1", "::ffff:10.1.2.3"},
             {"fd:12", "fd:12"},
             {"ipv4:", "ipv4:"},
             {"unix:/run/qel.sock", "unix:/run/qel.sock"}}) {
        EXPECT_EQ(ApiGate::AddressOf(peer), address) << peer;
    }

    const std::string request = Settings({}) + SettingsAck() + Call(1) + Call(3);
    Send(client, request);
    EXPECT_EQ(Receive(server, request.size()), request);
    const std::string answer = Settings({{3, 8}}) + SettingsAck() + Answer(1) + Answer(3);
    Send(server, answer);
    EXPECT_EQ(Receive(client, answer.size()), answer);
    EXPECT_EQ(gate->ConnectionCount(), 1u);

    close(client);
    EXPECT_TRUE(ClosesAfter(server)) << "the client's close reaches the server";
    close(server);
    EXPECT_EQ(gate->EndedCount(), 0u);
}

TEST_F(ApiGateTest, AClientThatBreaksTheCheckGetsAGoAwayAndBothSidesAreClosed) {
    Open();
    const int client = Connect(gate->Port());
    const int server = Speak(client);
    ASSERT_GE(server, 0);
    Send(client, Settings({}) + Repeat(Frame(Check::kPing, 0, 0, 8), 300));
    std::string rest;
    EXPECT_TRUE(ClosesAfter(client, &rest));
    Check check(Check::Clock::now());
    EXPECT_EQ(rest, check.GoAway()) << "nothing but the GOAWAY reaches the client";
    std::string passed;
    EXPECT_TRUE(ClosesAfter(server, &passed));
    EXPECT_LT(passed.size(), 9 + 200 * 17) << "no frame past the bound reaches the server";
    EXPECT_TRUE(logs.Contains("test API: closing the connection of ipv4:127.0.0.1:" +
                                  std::to_string(LocalPort(client)) + " (PING frames too fast)",
                              "WARNING"));
    EXPECT_EQ(gate->EndedCount(), 1u);
    close(client);
    close(server);
}

// gRPC gets a connection before the client has said anything: its SETTINGS (the streams it
// allows) reach a client that opens its streams without waiting for them as early as they can.
TEST_F(ApiGateTest, TheServerHasTheConnectionAndSpeaksFirst) {
    Open();
    const int client = Connect(gate->Port());
    const int server = handed.Next();
    ASSERT_GE(server, 0);
    Send(server, Settings({{3, 8}}));
    EXPECT_EQ(Receive(client, 15), Settings({{3, 8}}));
    close(client);
    close(server);
}

// The server is stopping: a client that comes now is closed at once and never reaches it; one
// that came before goes on.
TEST_F(ApiGateTest, AfterStopAcceptingNewClientsAreClosedAndNotHandedOver) {
    Open();
    const int before = Connect(gate->Port());
    const int server = Speak(before);
    ASSERT_GE(server, 0);
    gate->StopAccepting();
    const int late = Connect(gate->Port());
    EXPECT_TRUE(ClosesAfter(late));
    EXPECT_EQ(handed.Waiting(), 0u) << "the late client reached the server";
    EXPECT_EQ(gate->ConnectionCount(), 1u);
    Send(before, Settings({}));
    EXPECT_EQ(Receive(server, 9), Settings({}));
    for (int fd : {before, server, late}) {
        close(fd);
    }
}

TEST_F(ApiGateTest, OneLineASecondCountsTheConnectionsClosedMeanwhile) {
    Open();
    auto notHttp2 = [&] {
        const int client = Connect(gate->Port());
        Send(client, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(ClosesAfter(client));
        close(client);
    };
    for (int i = 0; i < 3; ++i) {
        notHttp2();
    }
    EXPECT_EQ(logs.Count("closing the connection of", "WARNING"), 1u);
    std::this_thread::sleep_for(ApiGate::kLogInterval);
    notHttp2();
    EXPECT_EQ(logs.Count("closing the connection of", "WARNING"), 2u);
    EXPECT_EQ(logs.Count("(no HTTP/2 preface); 2 more closed since the line before, the last of ipv4:127.0.0.1:",
                         "WARNING"),
              1u);
}

TEST_F(ApiGateTest, NoGoAwayInsideAFrameOfTheServer) {
    Open();
    const int client = Connect(gate->Port());
    const int server = Speak(client);
    ASSERT_GE(server, 0);
    const std::string half = Settings({{3, 8}}).substr(0, 5);
    Send(server, half);
    ASSERT_EQ(Receive(client, half.size()), half);
    Send(client, Frame(Check::kData, 0, 1, 20000));
    std::string rest;
    EXPECT_TRUE(ClosesAfter(client, &rest));
    EXPECT_EQ(rest, "") << "a GOAWAY here would end up inside the server's frame";
    EXPECT_TRUE(logs.Contains("(a frame of 20000 bytes)", "WARNING"));
    close(client);
    close(server);
}

TEST_F(ApiGateTest, AHeaderBlockLeftOpenEndsTheConnectionAfterASecond) {
    Open();
    const int client = Connect(gate->Port());
    const int server = Speak(client);
    ASSERT_GE(server, 0);
    const auto start = std::chrono::steady_clock::now();
    Send(client, Settings({}) + Frame(Check::kHeaders, 0, 1, 50));
    std::string rest;
    EXPECT_TRUE(ClosesAfter(client, &rest));
    EXPECT_GE(std::chrono::steady_clock::now() - start, Check::kHeaderBlockTime);
    EXPECT_EQ(rest, Settings({}) + Frame(Check::kGoAway, 0, 0, 8, std::string("\0\0\0\x01\0\0\0\x0b", 8)))
        << "the server said nothing yet: its SETTINGS come first";
    EXPECT_TRUE(logs.Contains("(a header block unfinished for 1 s)", "WARNING"));
    close(client);
    close(server);
}

TEST_F(ApiGateTest, NothingMoreIsReadFromAClientWhileTheServerHasNotTakenItsBytes) {
    Open();
    const int client = Connect(gate->Port());
    const int server = Speak(client);
    ASSERT_GE(server, 0);
    Send(client, Settings({}) + Frame(Check::kHeaders, Check::kFlagEndHeaders, 1, 50));
    // Messages of a stream: the gate counts none of them, and the server reads none.
    const std::string frame = Frame(Check::kData, 0, 1, 16000);
    size_t sent = 0;
    constexpr size_t kLimit = 256u << 20;
    while (sent < kLimit) {
        const ssize_t n = send(client, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            // The kernel's buffers may still be moving bytes on: give them a moment.
            pollfd p{client, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0) {
                break;
            }
            continue;
        }
        sent += static_cast<size_t>(n);
    }
    EXPECT_LT(sent, kLimit) << "the gate went on reading a client whose bytes the server did not take";
    close(client);
    close(server);
}

TEST_F(ApiGateTest, WhenFullTheAddressHoldingTheMostGivesWay) {
    Open({2, 0});
    const int first = Connect(gate->Port(), "127.0.0.1");
    const int firstServer = Speak(first);
    const int second = Connect(gate->Port(), "127.0.0.1");
    const int secondServer = Speak(second);
    ASSERT_GE(secondServer, 0);
    const int other = Connect(gate->Port(), "127.0.0.2");
    EXPECT_TRUE(ClosesAfter(first)) << "the oldest of the address with the most";
    EXPECT_TRUE(ClosesAfter(firstServer));
    const int otherServer = Speak(other);
    ASSERT_GE(otherServer, 0);

    // Now each address holds one: a newcomer of either is refused.
    const int refused = Connect(gate->Port(), "127.0.0.1");
    EXPECT_TRUE(ClosesAfter(refused));
    EXPECT_EQ(gate->ConnectionCount(), 2u);
    Send(second, Settings({}));
    EXPECT_EQ(Receive(secondServer, 9), Settings({}));
    for (int fd : {first, firstServer, second, secondServer, other, otherServer, refused}) {
        close(fd);
    }
}

// The new-stream tokens a connection used up stay with its address: a client that spent them
// and connects again starts without them; another address starts with its own.
TEST_F(ApiGateTest, AReconnectRenewsNoNewStreamTokens) {
    Open();
    const uint32_t burst = Check::kNewStreamBurst;
    std::string flood = Settings({}) + SettingsAck();
    for (uint32_t n = 0; n < burst + 10; ++n) {
        flood += Frame(Check::kHeaders, Check::kFlagEndHeaders, 1 + 2 * n, 20) + Frame(Check::kRstStream, 0, 1 + 2 * n, 4);
    }
    std::string few = Settings({}) + SettingsAck();
    for (uint32_t n = 0; n < 10; ++n) {
        few += Frame(Check::kHeaders, Check::kFlagEndHeaders, 1 + 2 * n, 20) + Frame(Check::kRstStream, 0, 1 + 2 * n, 4);
    }
    // Each client first has the server's settings (8 streams): from then on its streams pay.
    auto settled = [&](const char* from, int* server) {
        const int client = Connect(gate->Port(), from);
        *server = Speak(client);
        Send(*server, Settings({{3, 8}}));
        EXPECT_EQ(Receive(client, 15), Settings({{3, 8}}));
        return client;
    };
    int server = -1;
    const int flooder = settled("127.0.0.1", &server);
    Send(flooder, flood);
    EXPECT_TRUE(ClosesAfter(flooder));
    close(flooder);
    close(server);

    const int again = settled("127.0.0.1", &server);
    Send(again, few);
    EXPECT_TRUE(ClosesAfter(again)) << "the reconnected client had its tokens spent";
    EXPECT_TRUE(logs.Contains("(new streams too fast)", "WARNING"));
    close(again);
    close(server);

    const int other = settled("127.0.0.2", &server);
    Send(other, few);
    EXPECT_EQ(Receive(server, few.size()), few);
    bool closed = false;
    Receive(other, 1, &closed);
    EXPECT_FALSE(closed) << "another address has tokens of its own";
    close(other);
    close(server);
}

// Connections open side by side share their address's new streams: forty connections of one
// address, each opening and resetting half a burst, open no more than one connection could.
TEST_F(ApiGateTest, ConnectionsSideBySideShareTheirAddressesNewStreams) {
    Open();
    const uint32_t half = Check::kNewStreamBurst / 2;
    std::string resets = Settings({}) + SettingsAck();
    for (uint32_t n = 0; n < half; ++n) {
        resets += Frame(Check::kHeaders, Check::kFlagEndHeaders, 1 + 2 * n, 20) + Frame(Check::kRstStream, 0, 1 + 2 * n, 4);
    }
    struct Side {
        int client = -1;
        int server = -1;
    };
    auto settled = [&](const char* from) {
        Side side;
        side.client = Connect(gate->Port(), from);
        side.server = Speak(side.client);
        Send(side.server, Settings({{3, 8}}));
        EXPECT_EQ(Receive(side.client, 15), Settings({{3, 8}}));
        return side;
    };
    // All open before any spends: none of them has closed, so the ledger owes nothing yet.
    const uint32_t fit = Check::kAddressNewStreamBurst / half;
    std::vector<Side> sides;
    for (uint32_t n = 0; n < fit + 2; ++n) {
        sides.push_back(settled("127.0.0.1"));
    }
    size_t passed = 0;
    for (Side& side : sides) {
        Send(side.client, resets);
        bool closed = false;
        const std::string got = Receive(side.server, resets.size(), &closed);
        passed += got == resets && !closed ? 1 : 0;
    }
    EXPECT_EQ(passed, fit) << "half bursts fill the address's burst; the others are refused";
    EXPECT_TRUE(logs.Contains("(new streams too fast)", "WARNING"));
    // Another address has a bucket of its own.
    Side other = settled("127.0.0.2");
    Send(other.client, resets);
    EXPECT_EQ(Receive(other.server, resets.size()), resets);
    for (Side& side : sides) {
        close(side.client);
        close(side.server);
    }
    close(other.client);
    close(other.server);
}

// What the clients' unfinished requests make the server hold is bounded over all connections:
// past it, the address holding the most gives way, not the one whose bytes came last.
TEST_F(ApiGateTest, UnfinishedRequestsPastTheBoundEndTheLargestHolder) {
    const size_t cost = Check::kStreamCost;
    Open({128, 112, 4 * cost + 1000});
    // The gate counts what it passed on just after passing it.
    auto heldBecomes = [&](size_t value) {
        const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds{5});
        while (gate->Held() != value && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(milliseconds{5});
        }
        return gate->Held();
    };
    std::string held = Settings({});
    for (uint32_t n = 0; n < 4; ++n) {
        held += Frame(Check::kHeaders, Check::kFlagEndHeaders, 1 + 2 * n, 20);
    }
    const int holder = Connect(gate->Port(), "127.0.0.2");
    const int holderServer = Speak(holder);
    Send(holder, held);
    EXPECT_EQ(Receive(holderServer, held.size()), held);
    EXPECT_EQ(heldBecomes(4 * cost), 4 * cost);

    const std::string app = Settings({}) + Frame(Check::kHeaders, Check::kFlagEndHeaders, 1, 20) +
                            Frame(Check::kData, 0, 1, 500);
    const int appClient = Connect(gate->Port(), "127.0.0.1");
    const int appServer = Speak(appClient);
    Send(appClient, app);
    EXPECT_EQ(Receive(appServer, app.size()), app);
    EXPECT_TRUE(ClosesAfter(holder)) << "the address holding the most gives way";
    EXPECT_TRUE(logs.Contains("(unfinished requests past the bound)", "WARNING"));
    const std::string rest = Frame(Check::kData, Check::kFlagEndStream, 1, 10);
    Send(appClient, rest);
    EXPECT_EQ(Receive(appServer, rest.size()), rest) << "the app's connection stays";
    EXPECT_EQ(heldBecomes(0), 0u);
    for (int fd : {holder, holderServer, appClient, appServer}) {
        close(fd);
    }
}

// One address's unfinished requests are bounded, whatever the room in all: past it, its
// connection holding the most is ended; another address's stay.
TEST_F(ApiGateTest, OneAddressesUnfinishedRequestsAreBounded) {
    Open({128, 112, 64 * 1024 * 1024, 4});
    auto opened = [](uint32_t first, uint32_t count) {
        std::string bytes;
        for (uint32_t n = 0; n < count; ++n) {
            bytes += Frame(Check::kHeaders, Check::kFlagEndHeaders, first + 2 * n, 20);
        }
        return bytes;
    };
    auto connect = [&](const char* from, const std::string& bytes, int* server) {
        const int client = Connect(gate->Port(), from);
        *server = Speak(client);
        Send(client, Settings({}) + bytes);
        EXPECT_EQ(Receive(*server, 9 + bytes.size()).size(), 9 + bytes.size());
        return client;
    };
    int firstServer = -1, secondServer = -1, appServer = -1;
    const int first = connect("127.0.0.2", opened(1, 2), &firstServer);
    const int second = connect("127.0.0.2", opened(1, 2), &secondServer);
    const int app = connect("127.0.0.1", opened(1, 3), &appServer);
    // The address's fifth: its connection with the most (three) gives way.
    const std::string more = opened(5, 1);
    Send(first, more);
    EXPECT_TRUE(ClosesAfter(first));
    EXPECT_TRUE(logs.Contains("(unfinished requests past the bound)", "WARNING"));
    // The other connection of that address, and the app, go on.
    const std::string call = Call(5);
    Send(second, call);
    EXPECT_EQ(Receive(secondServer, call.size()), call);
    Send(app, call);
    EXPECT_EQ(Receive(appServer, call.size()), call);
    for (int fd : {first, firstServer, second, secondServer, app, appServer}) {
        close(fd);
    }
}

// A chunk whose streams would take its address, or all clients, past the bound is weighed before
// the server gets it: the server never takes the streams (gRPC keeps a call for each at once), and
// the connection is ended, as the holder of the most.
TEST_F(ApiGateTest, StreamsPastTheBoundNeverReachTheServer) {
    const size_t cost = Check::kStreamCost;
    struct Case {
        const char* bound;
        ApiGate::Limits limits;
    } cases[] = {
        {"of one address", {128, 112, 64 * 1024 * 1024, 4}},
        {"in all", {128, 112, 4 * cost + 1000, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        if (gate) {
            gate->Stop();
        }
        Open(c.limits);
        std::string held = Settings({});
        for (uint32_t n = 0; n < 5; ++n) {
            held += Frame(Check::kHeaders, Check::kFlagEndHeaders, 1 + 2 * n, 20);
        }
        const int client = Connect(gate->Port(), "127.0.0.2");
        const int server = Speak(client);
        Send(client, held);
        std::string passed;
        bool closed = false;
        passed = Receive(server, held.size(), &closed);
        EXPECT_TRUE(closed) << "the server's end is closed";
        EXPECT_EQ(passed, "") << "nothing of the chunk reached the server";
        EXPECT_TRUE(ClosesAfter(client));
        EXPECT_EQ(gate->Held(), 0u);
        close(client);
        close(server);
    }
}

// An address that opens connections faster than allowed has the rest closed at once, before the
// server sees them; another address is let in meanwhile.
TEST_F(ApiGateTest, AnAddressOpeningConnectionsTooFastIsRefused) {
    Open({512, 0});
    const size_t tries = PeerLedger::kConnectionBurst + 40;
    std::vector<int> clients;
    for (size_t i = 0; i < tries; ++i) {
        clients.push_back(Connect(gate->Port(), "127.0.0.3"));
    }
    const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds{5});
    while (!logs.Contains("(connections too fast)", "WARNING") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds{10});
    }
    EXPECT_TRUE(logs.Contains("(connections too fast)", "WARNING"));
    const size_t admitted = gate->ConnectionCount();
    EXPECT_LT(admitted, tries) << "some of the address's connections were refused";
    EXPECT_GE(admitted, PeerLedger::kConnectionBurst);
    // However many more of the first address's connections its refill lets in meanwhile (a busy
    // host reads the backlog slowly), the other address's connection reaches the server.
    const int other = Connect(gate->Port(), "127.0.0.4");
    Send(other, kPreface);
    bool otherIn = false;
    for (int server = handed.Next(); server >= 0; server = handed.Next()) {
        otherIn = ApiGate::PeerOf("fd:" + std::to_string(server)).rfind("ipv4:127.0.0.4:", 0) == 0;
        close(server);
        if (otherIn) {
            break;
        }
    }
    EXPECT_TRUE(otherIn) << "another address is let in";
    for (int fd : clients) {
        close(fd);
    }
    close(other);
}

TEST_F(ApiGateTest, AClientThatComesWhenDescriptorsRunOutIsClosedAndTheNextIsServed) {
    Open();
    // An app connected before: its bytes still pass while no descriptor is free.
    const int app = Connect(gate->Port());
    const int appServer = Speak(app);
    ASSERT_GE(appServer, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    // No descriptor free: the gate's accept finds none.
    int highest = client;
    for (int fd = client + 1; fd < client + 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    // The sanitizers' run-time checks a log line's objects the first time it meets their type, and
    // needs descriptors of its own for that: one line now, while there are some.
    LOG(INFO) << "test: every descriptor is about to be taken";
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;  // the free numbers below it
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        fillers.push_back(fd);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(gate->Port());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const int connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const bool closed = connected == 0 && ClosesAfter(client);
    // The gate went back to its connections (it does not spin on the listener meanwhile).
    const std::string frame = Settings({});
    const bool appSent = send(app, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    const std::string appPassed = Receive(appServer, frame.size());
    for (int fd : fillers) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(closed) << "left waiting in the listener's backlog";
    EXPECT_TRUE(logs.Contains("(out of descriptors)", "WARNING"));
    EXPECT_TRUE(appSent);
    EXPECT_EQ(appPassed, frame) << "the app's bytes waited while descriptors were out";
    close(client);
    close(app);
    close(appServer);

    const int next = Connect(gate->Port());
    const int server = Speak(next);
    ASSERT_GE(server, 0);
    close(next);
    close(server);
}

TEST_F(ApiGateTest, OneAddressStopsAtItsCeiling) {
    Open({8, 1});
    const int first = Connect(gate->Port());
    const int server = Speak(first);
    ASSERT_GE(server, 0);
    const int second = Connect(gate->Port());
    EXPECT_TRUE(ClosesAfter(second));
    EXPECT_TRUE(logs.Contains("(connections full)", "WARNING"));
    Send(first, Settings({}));
    EXPECT_EQ(Receive(server, 9), Settings({}));
    for (int fd : {first, second, server}) {
        close(fd);
    }
}

// A gate kept busy past the preface's deadline while more clients than one round of its events
// holds sent their prefaces in time: each is read before it is judged, and none is ended.
TEST_F(ApiGateTest, PrefacesThatWaitedWhileTheGateWasBusyPastTheirDeadlineAreReadNotJudgedMissing) {
    constexpr int kClients = 100;  // a round of the gate's events holds 64
    // The hand-over runs on the gate's thread: the one after `holdNext` is set keeps the gate busy
    // until released, as a gate busy with others' bytes would be.
    std::mutex mutex;
    std::condition_variable changed;
    bool holdNext = false;
    bool holding = false;
    bool released = false;
    auto take = handed.Taker();
    gate = std::make_unique<ApiGate>("test API", ApiGate::Limits{}, [&](int fd) {
        std::unique_lock<std::mutex> lock(mutex);
        if (std::exchange(holdNext, false)) {
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        lock.unlock();
        take(fd);
    });
    ASSERT_TRUE(gate->Listen("127.0.0.1", 0));
    gate->Start();

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Connect(gate->Port(), i % 2 == 0 ? "127.0.0.1" : "127.0.0.2"));
    }
    std::vector<int> servers;
    for (int i = 0; i < kClients; ++i) {
        servers.push_back(handed.Next());
        ASSERT_GE(servers.back(), 0) << "client " << i << " not handed over";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdNext = true;
    }
    clients.push_back(Connect(gate->Port(), "127.0.0.3"));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, Scaled(std::chrono::seconds{5}), [&] { return holding; }));
    lock.unlock();
    // Every client was taken before now: each one's preface is due within 10 s from here. All of
    // them send it at once while the gate is busy, and the gate comes back after the deadline.
    const auto busySince = std::chrono::steady_clock::now();
    for (int client : clients) {
        Send(client, kPreface);
    }
    std::this_thread::sleep_until(busySince + Check::kPrefaceTime + milliseconds{300});
    lock.lock();
    released = true;
    changed.notify_all();
    lock.unlock();
    servers.push_back(handed.Next());
    ASSERT_GE(servers.back(), 0);

    for (size_t i = 0; i < servers.size(); ++i) {
        EXPECT_EQ(Receive(servers[i], kPreface.size()), kPreface) << "client " << i;
    }
    // Still open and passing bytes on.
    for (size_t i = 0; i < clients.size(); ++i) {
        Send(clients[i], Settings({}));
        EXPECT_EQ(Receive(servers[i], 9), Settings({})) << "client " << i;
    }
    EXPECT_EQ(gate->EndedCount(), 0u);
    EXPECT_EQ(gate->ConnectionCount(), clients.size());
    EXPECT_FALSE(logs.Contains("no HTTP/2 preface", "WARNING"));
    for (int fd : clients) {
        close(fd);
    }
    for (int fd : servers) {
        close(fd);
    }
}

// Every accepted connection takes a unit of the budget before anything else: one past it is
// closed at once and never reaches the server.
TEST_F(ApiGateTest, ConnectionsPastTheBudgetAreClosedBeforeTheServerSeesThem) {
    struct Case {
        const char* name;
        StrangerBudget::Policy policy;  // refilled too slowly to count here
        size_t admitted;
        const char* reason;
    };
    const Case cases[] = {
        {"its address's share", {0.01, 1000, 0.01, 3, 64}, 3,
         "(new connections past its address's share of the budget)"},
        // A bucket of 8 in all: an address that keeps asking gets its upper half.
        {"the budget in all", {0.01, 8, 0.01, 100, 64}, 4, "(new connections past the budget in all)"},
    };
    constexpr size_t kTries = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<StrangerBudget>(c.policy);
        Open({}, budget);
        std::vector<int> clients;
        for (size_t i = 0; i < kTries; ++i) {
            clients.push_back(Connect(gate->Port(), "127.0.0.5"));
        }
        for (size_t i = c.admitted; i < kTries; ++i) {
            EXPECT_TRUE(ClosesAfter(clients[i])) << "client " << i << " is past the budget";
        }
        std::vector<int> servers;
        for (size_t i = 0; i < c.admitted; ++i) {
            servers.push_back(handed.Next());
            ASSERT_GE(servers.back(), 0) << "client " << i << " not handed over";
        }
        EXPECT_EQ(handed.Waiting(), 0u) << "a connection past the budget reached the server";
        EXPECT_EQ(gate->ConnectionCount(), c.admitted);
        EXPECT_EQ(budget->RefusedTooFast() + budget->RefusedBusy(), kTries - c.admitted);
        EXPECT_TRUE(logs.Contains(c.reason, "WARNING"));
        for (size_t i = 0; i < c.admitted; ++i) {
            Send(clients[i], kPreface);
            EXPECT_EQ(Receive(servers[i], kPreface.size()), kPreface) << "client " << i;
        }
        for (int fd : clients) {
            close(fd);
        }
        for (int fd : servers) {
            close(fd);
        }
        gate->Stop();
    }
}

// A full pool under churn from many addresses, each holding one connection as the app does: the
// app's connection, once proven (or from an address proven before it connected), never gives way
// while connections that have proven nothing are there; without a proof, being the oldest, it is
// the first to go.
TEST_F(ApiGateTest, UnderChurnFromManyAddressesAProvenConnectionNeverGivesWay) {
    enum class Proof { None, OfTheConnection, OfItsAddressBeforehand };
    struct Case {
        const char* name;
        Proof proof;
    };
    const Case cases[] = {
        {"nothing proven", Proof::None},
        {"the connection proven", Proof::OfTheConnection},
        {"its address proven before it connected", Proof::OfItsAddressBeforehand},
    };
    constexpr int kPool = 4;
    constexpr int kChurn = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<StrangerBudget>(StrangerBudget::Policy{1e6, 1e6, 1e6, 1e6, 8192});
        Open({kPool, 0}, budget);
        if (c.proof == Proof::OfItsAddressBeforehand) {
            budget->Prove("127.0.0.1");
        }
        std::vector<int> fds;
        const int app = Connect(gate->Port(), "127.0.0.1");
        const int appServer = Speak(app);
        ASSERT_GE(appServer, 0);
        fds.insert(fds.end(), {app, appServer});
        for (int i = 2; i <= kPool; ++i) {
            const std::string from = "127.0.0." + std::to_string(i);
            const int client = Connect(gate->Port(), from.c_str());
            const int server = Speak(client);
            ASSERT_GE(server, 0);
            fds.insert(fds.end(), {client, server});
        }
        if (c.proof == Proof::OfTheConnection) {
            gate->Prove("ipv4:127.0.0.1:" + std::to_string(LocalPort(app)));
        }
        for (int i = 0; i < kChurn; ++i) {
            const std::string from = "127.0.0." + std::to_string(10 + i);
            const int client = Connect(gate->Port(), from.c_str());
            const int server = Speak(client);
            ASSERT_GE(server, 0) << "churn " << i << " not let in";
            fds.insert(fds.end(), {client, server});
        }
        EXPECT_EQ(gate->ConnectionCount(), static_cast<size_t>(kPool));
        EXPECT_EQ(gate->EndedCount(), static_cast<size_t>(kChurn));
        if (c.proof == Proof::None) {
            EXPECT_TRUE(ClosesAfter(app)) << "the oldest connection gives way first";
            EXPECT_EQ(gate->ProvenCount(), 0u);
            EXPECT_FALSE(budget->Proven("127.0.0.1"));
        } else {
            Send(app, Settings({}));
            EXPECT_EQ(Receive(appServer, 9), Settings({})) << "the proven connection gave way";
            EXPECT_EQ(gate->ProvenCount(), 1u);
            EXPECT_TRUE(budget->Proven("127.0.0.1")) << "the app's address is proven for its next connections";
        }
        for (int fd : fds) {
            close(fd);
        }
        gate->Stop();
    }
}

// With a budget, connections accepted in all (refused ones included) follow its accept rate
// whatever the rate of connections: past its burst the gate takes its listener out of its wait
// until an accept is due, then reads it again (connections wait in the kernel's backlog meanwhile).
TEST_F(ApiGateTest, ConnectionsAcceptedInAllFollowTheBudgetsAcceptRate) {
    const StrangerBudget::Policy policy = test::AcceptCountingPolicy(20, 10);
    const auto accepted = test::AcceptedBy;
    auto waitFor = [&](const StrangerBudget& budget, uint64_t count, std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (accepted(budget) < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(milliseconds{5});
        }
        return accepted(budget) == count;
    };

    // A client connecting as fast as it can for a second gets about the burst and a second's rate.
    {
        auto budget = std::make_shared<StrangerBudget>(policy);
        Open({}, budget);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(gate->Port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int> held;
        size_t opened = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < start + milliseconds{1000}) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            held.push_back(fd);
            ++opened;
            if (held.size() > 256) {
                const linger reset{1, 0};
                setsockopt(held.front(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                close(held.front());
                held.erase(held.begin());
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t seen = accepted(*budget);
        for (int fd : held) {
            close(fd);
        }
        const double bound = policy.acceptBurst + policy.acceptsPerSecond * seconds + 1;
        EXPECT_GT(opened, 4 * static_cast<size_t>(bound)) << "the flood was too slow to tell";
        EXPECT_LE(static_cast<double>(seen), bound) << opened << " connections opened";
        EXPECT_GE(seen, static_cast<uint64_t>(policy.acceptBurst));
        EXPECT_EQ(handed.Waiting(), 0u);
        gate->Stop();
    }

    // Past its burst the gate rests, then reads its listener again: every connection waiting in the
    // backlog is accepted in turn, and one that comes later too.
    {
        auto budget = std::make_shared<StrangerBudget>(policy);
        Open({}, budget);
        constexpr size_t kWaiting = 25;
        std::vector<int> clients;
        for (size_t i = 0; i < kWaiting; ++i) {
            clients.push_back(Connect(gate->Port()));
        }
        EXPECT_TRUE(waitFor(*budget, kWaiting, test::Scaled(std::chrono::seconds{10})))
            << accepted(*budget) << " of " << kWaiting << " accepted";
        const int late = Connect(gate->Port());
        EXPECT_TRUE(waitFor(*budget, kWaiting + 1, test::Scaled(std::chrono::seconds{5})));
        EXPECT_TRUE(ClosesAfter(late));
        for (int fd : clients) {
            EXPECT_TRUE(ClosesAfter(fd));
            close(fd);
        }
        close(late);
    }
}

}  // namespace
}  // namespace qel::test::api_gate_test
