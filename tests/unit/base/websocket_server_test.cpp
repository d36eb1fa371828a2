// The WebSocket layer in-process: a Server on a loop of its own and a raw client socket of the test,
// the loop driven step by step. The Python tests drive the same layer with real client libraries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "base/websocket/server.h"
#include "support/accept_counting_budget.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/time_scale.h"

namespace qel::base::websocket {
namespace {

using namespace std::chrono_literals;
using test::RunUntil;

constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

struct Frame {
    uint8_t opcode;
    std::string payload;
    bool final = true;  // the FIN bit, with the reserved bits clear
};

// A WebSocket client written out by hand, so that the test controls every byte (and every silence).
class RawClient {
public:
    // From `from` (a loopback address: Linux routes all of 127/8 to lo) when given.
    explicit RawClient(uint16_t port, const char* from = nullptr) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection for the listening socket; the server accepts it later.
        _connected = connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { close(_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    uint16_t LocalPort() const {
        sockaddr_in local{};
        socklen_t size = sizeof(local);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }

    void ShrinkReceiveBuffer() {
        int size = 4096;
        setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    static constexpr const char* kRequest =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    // `meanwhile` runs at each turn of the loop (other clients answering their pings).
    bool Handshake(uv::Loop& loop, const std::function<void()>& meanwhile = nullptr) {
        if (!_connected) {
            return false;
        }
        SendRaw(kRequest);
        bool done = RunUntil(loop, [&] {
            if (meanwhile) {
                meanwhile();
            }
            _ReceiveRaw();
            return _in.find("\r\n\r\n") != std::string::npos || _eof;
        });
        size_t end = _in.find("\r\n\r\n");
        if (!done || end == std::string::npos || _in.rfind("HTTP/1.1 101", 0) != 0) {
            return false;
        }
        _in.erase(0, end + 4);
        return true;
    }

    // Bytes as they are, not framed.
    void SendRaw(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    void SendFrame(uint8_t opcode, const std::string& payload, bool final = true) {
        SendFrameStart(opcode, payload.size(), payload, final);
    }

    // A frame whose header announces `announced` bytes, and `payload`, the first of them.
    void SendFrameStart(uint8_t opcode, uint64_t announced, const std::string& payload, bool final = true) {
        std::string frame;
        frame.push_back(static_cast<char>((final ? 0x80 : 0x00) | opcode));
        if (announced < 126) {
            frame.push_back(static_cast<char>(0x80 | announced));
        } else if (announced <= 0xFFFF) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(announced >> 8));
            frame.push_back(static_cast<char>(announced & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame.push_back(static_cast<char>((announced >> shift) & 0xFF));
            }
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i) {
            frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        }
        SendRaw(frame);
    }

    void SendClose(uint16_t code, const std::string& reason) {
        std::string payload;
        payload.push_back(static_cast<char>(code >> 8));
        payload.push_back(static_cast<char>(code & 0xFF));
        _closeSent = true;
        SendFrame(kClose, payload + reason);
    }

    // Runs the loop until a frame other than a ping has arrived.
    std::optional<Frame> NextFrame(uv::Loop& loop, std::chrono::milliseconds guard = 5s) {
        RunUntil(
            loop,
            [&] {
                Poll();
                return !_frames.empty() || _eof;
            },
            guard);
        if (_frames.empty()) {
            return std::nullopt;
        }
        Frame frame = std::move(_frames.front());
        _frames.erase(_frames.begin());
        return frame;
    }

    // Runs the loop until the server has closed the socket; `frames` gets what came first (pings aside).
    bool WaitClosed(uv::Loop& loop, std::vector<Frame>& frames, std::chrono::milliseconds guard = 5s) {
        bool closed = RunUntil(
            loop,
            [&] {
                Poll();
                return _eof;
            },
            guard);
        frames = std::move(_frames);
        _frames.clear();
        return closed;
    }

    // Takes in what the socket has, without waiting: frames are kept, pings counted (and answered
    // when `answerPings` is set).
    void Poll() {
        char buffer[65536];
        while (!_eof) {
            pollfd ready{_fd, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0) {
                break;
            }
            ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                _eof = true;
                break;
            }
            _in.append(buffer, static_cast<size_t>(n));
        }
        while (auto frame = _Parse()) {
            if (frame->opcode == kClose && answerClose && !_closeSent) {
                _closeSent = true;
                SendFrame(kClose, frame->payload.substr(0, 2));
            }
            if (frame->opcode == kPing) {
                ++pingsSeen;
                if (answerPings) {
                    SendFrame(kPong, frame->payload);
                }
            } else {
                _frames.push_back(std::move(*frame));
            }
        }
    }

    // What the socket has now, parsed, without running the loop (pings aside).
    std::vector<Frame> TakeFrames() {
        Poll();
        std::vector<Frame> frames = std::move(_frames);
        _frames.clear();
        return frames;
    }

    // Closes the socket at once (the server has not answered yet).
    void Leave() {
        close(_fd);
        _fd = -1;
    }

    bool Closed() const { return _eof; }
    // Whether the server has closed the socket by now (what came is taken in).
    bool ClosedNow() {
        Poll();
        return _eof;
    }

    bool answerPings = false;
    bool answerClose = true;  // as a client must: a close frame is answered with one
    int pingsSeen = 0;

private:
    void _ReceiveRaw() {
        char buffer[4096];
        pollfd ready{_fd, POLLIN, 0};
        if (poll(&ready, 1, 0) > 0) {
            ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                _eof = true;
            } else {
                _in.append(buffer, static_cast<size_t>(n));
            }
        }
    }

    std::optional<Frame> _Parse() {
        {
            if (_in.size() < 2) {
                return std::nullopt;
            }
            auto byte = [&](size_t i) { return static_cast<uint8_t>(_in[i]); };
            uint8_t opcode = byte(0) & 0x0F;
            uint64_t length = byte(1) & 0x7F;
            size_t offset = 2;
            if (length == 126) {
                if (_in.size() < 4) {
                    return std::nullopt;
                }
                length = (byte(2) << 8) | byte(3);
                offset = 4;
            } else if (length == 127) {
                if (_in.size() < 10) {
                    return std::nullopt;
                }
                length = 0;
                for (size_t i = 2; i < 10; ++i) {
                    length = (length << 8) | byte(i);
                }
                offset = 10;
            }
            if (_in.size() < offset + length) {
                return std::nullopt;
            }
            Frame frame{opcode, _in.substr(offset, length), (byte(0) & 0xF0) == 0x80};
            _in.erase(0, offset + length);
            return frame;
        }
    }

    int _fd = -1;
    bool _connected = false;
    bool _eof = false;
    bool _closeSent = false;
    std::string _in;
    std::vector<Frame> _frames;
};

uint16_t CloseCodeOf(const Frame& frame) {
    return static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]));
}

struct Disconnection {
    uint64_t id;
    uint16_t code;
    std::string reason;
};

class WebSocketServerTest : public ::testing::Test {
protected:
    void SetUp() override { Install(*server); }

    void TearDown() override {
        server.reset();
        EXPECT_EQ(loop->CloseAll(), 0);  // nothing of the library is left on the loop
    }

    void Install(Server& target) {
        target.OnConnection([this](const std::shared_ptr<IConnection>& connection) {
            connections.push_back(connection);
            if (onConnection) {
                onConnection(connection);
            }
        });
        target.OnMessage([this](const std::shared_ptr<IConnection>& connection, std::string_view payload, Opcode opcode) {
            messages.push_back({connection->Id(), std::string(payload), opcode});
            if (onMessage) {
                onMessage(connection, payload, opcode);
            }
        });
        target.OnDisconnection([this](const std::shared_ptr<IConnection>& connection, uint16_t code, std::string_view reason) {
            disconnections.push_back({connection->Id(), code, std::string(reason)});
        });
    }

    // A server with `options` in place of the default one, listening.
    void Serve(const ServerOptions& options) {
        server = std::make_unique<Server>(loop, options);
        Install(*server);
        ASSERT_TRUE(server->Listen(0));
    }

    // A connection from `from` (a loopback address), open once this returns.
    std::unique_ptr<RawClient> Connect(const char* from = nullptr) {
        size_t before = connections.size();
        auto client = std::make_unique<RawClient>(server->Port(), from);
        EXPECT_TRUE(client->Handshake(*loop));
        EXPECT_TRUE(RunUntil(*loop, [&] { return connections.size() > before; }));
        return client;
    }

    size_t DisconnectionsOf(uint64_t id) const {
        size_t count = 0;
        for (const auto& d : disconnections) {
            count += d.id == id ? 1 : 0;
        }
        return count;
    }

    struct Message {
        uint64_t id;
        std::string payload;
        Opcode opcode;
    };

    std::shared_ptr<uv::Loop> loop = uv::Loop::Create();
    std::unique_ptr<Server> server = std::make_unique<Server>(loop);
    std::vector<std::shared_ptr<IConnection>> connections;
    std::vector<Message> messages;
    std::vector<Disconnection> disconnections;
    std::function<void(const std::shared_ptr<IConnection>&)> onConnection;
    std::function<void(const std::shared_ptr<IConnection>&, std::string_view, Opcode)> onMessage;
};

TEST_F(WebSocketServerTest, ExchangesTextAndBinaryFramesInOrder) {
    ASSERT_TRUE(server->Listen(0, "127.0.0.1"));
    ASSERT_NE(server->Port(), 0);
    auto client = Connect();
    ASSERT_EQ(connections.size(), 1u);
    auto connection = connections[0];
    EXPECT_EQ(connection->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(connection->RemotePort(), client->LocalPort());
    EXPECT_TRUE(connection->IsOpen());
    EXPECT_EQ(server->Connections(), connections);

    client->SendFrame(kText, "hello");
    client->SendFrame(kBinary, std::string("\0\1\2", 3));
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[0].payload, "hello");
    EXPECT_EQ(messages[0].opcode, Opcode::Text);
    EXPECT_EQ(messages[0].id, connection->Id());
    EXPECT_EQ(messages[1].payload, std::string("\0\1\2", 3));
    EXPECT_EQ(messages[1].opcode, Opcode::Binary);

    for (int i = 0; i < 50; ++i) {
        connection->Send("text " + std::to_string(i));
    }
    connection->Send(std::string(100000, 'b'), Opcode::Binary);
    for (int i = 0; i < 50; ++i) {
        auto frame = client->NextFrame(*loop);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, kText);
        EXPECT_EQ(frame->payload, "text " + std::to_string(i));
    }
    auto big = client->NextFrame(*loop);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->opcode, kBinary);
    EXPECT_EQ(big->payload, std::string(100000, 'b'));
}

// Frames queued together leave together, each whole and in order: lengths on both sides of each
// step of the header and of the most one write carries, text and binary, several writes' worth.
TEST_F(WebSocketServerTest, QueuedFramesLeaveTogetherWholeAndInOrder) {
    ASSERT_TRUE(server->Listen(0, "127.0.0.1"));
    auto client = Connect();
    auto connection = connections[0];
    std::vector<Frame> sent;
    for (size_t size : {0, 1, 125, 126, 127, 4000, 65531, 65532, 65533, 65535, 65536, 70000, 2, 3}) {
        for (uint8_t opcode : {kText, kBinary}) {
            sent.push_back({opcode, std::string(size, static_cast<char>('a' + sent.size() % 26))});
        }
    }
    for (int i = 0; i < 3000; ++i) {
        sent.push_back({i % 3 == 0 ? kBinary : kText, "status " + std::to_string(i)});
    }
    for (const Frame& frame : sent) {
        connection->Send(frame.payload, frame.opcode == kBinary ? Opcode::Binary : Opcode::Text);
    }
    for (const Frame& expected : sent) {
        auto frame = client->NextFrame(*loop);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, expected.opcode);
        EXPECT_TRUE(frame->final);
        ASSERT_EQ(frame->payload, expected.payload);
    }

    // 500 small frames need a few turns of the loop, not one each.
    for (int i = 0; i < 500; ++i) {
        connection->Send("channel " + std::to_string(i));
    }
    for (int turn = 0; turn < 20; ++turn) {
        loop->RunNoWait();
    }
    const std::vector<Frame> arrived = client->TakeFrames();
    ASSERT_EQ(arrived.size(), 500u) << "frames written in 20 turns of the loop";
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(arrived[i].payload, "channel " + std::to_string(i));
    }
}

TEST_F(WebSocketServerTest, JoinsFragmentsAndEnforcesTheMessageLimit) {
    ServerOptions options;
    options.maxMessageSize = 1000;
    server = std::make_unique<Server>(loop, options);
    Install(*server);
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();

    client->SendFrame(kText, std::string(400, 'x'), false);
    client->SendFrame(kContinuation, std::string(600, 'y'), true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 1; }));
    EXPECT_EQ(messages[0].payload, std::string(400, 'x') + std::string(600, 'y'));

    client->SendFrame(kBinary, std::string(1001, 'z'));
    std::vector<Frame> frames;
    ASSERT_TRUE(client->WaitClosed(*loop, frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, kClose);
    EXPECT_EQ(CloseCodeOf(frames.back()), close_code::kMessageTooBig);
    EXPECT_EQ(messages.size(), 1u);
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].code, close_code::kMessageTooBig);
}

TEST_F(WebSocketServerTest, CloseRunsTheHandlerInsideTheCallThenSendsTheCloseFrame) {
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    bool handledInsideClose = false;
    onMessage = [&](const std::shared_ptr<IConnection>& connection, std::string_view, Opcode) {
        connection->Close(4001, "bye");
        handledInsideClose = DisconnectionsOf(connection->Id()) == 1;
        EXPECT_FALSE(connection->IsOpen());
        connection->Send("dropped");
        connection->Close(4002, "again");
        connection->Terminate();
    };
    client->SendFrame(kText, "close me");
    std::vector<Frame> frames;
    ASSERT_TRUE(client->WaitClosed(*loop, frames));
    EXPECT_TRUE(handledInsideClose);
    ASSERT_EQ(frames.size(), 1u);  // the close frame and nothing else
    EXPECT_EQ(frames[0].opcode, kClose);
    EXPECT_EQ(CloseCodeOf(frames[0]), 4001);
    EXPECT_EQ(frames[0].payload.substr(2), "bye");
    RunUntil(*loop, [&] { return server->Connections().empty(); });
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].code, 4001);
    EXPECT_EQ(disconnections[0].reason, "bye");
}

TEST_F(WebSocketServerTest, ClosingSeveralConnectionsInARowFromOutsideTheLibrary) {
    ASSERT_TRUE(server->Listen(0));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Connect());
    }
    // As a heartbeat check does from a timer: each handler has run when its Close returns.
    for (size_t i = 0; i < connections.size(); ++i) {
        connections[i]->Close(close_code::kNormal, {});
        EXPECT_EQ(disconnections.size(), i + 1);
    }
    for (auto& client : clients) {
        std::vector<Frame> frames;
        ASSERT_TRUE(client->WaitClosed(*loop, frames));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(CloseCodeOf(frames[0]), close_code::kNormal);
    }
    EXPECT_EQ(disconnections.size(), 3u);
}

TEST_F(WebSocketServerTest, PeerCloseCodeReachesTheHandlerOnce) {
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    client->SendClose(4002, "leaving");
    std::vector<Frame> frames;
    ASSERT_TRUE(client->WaitClosed(*loop, frames));
    ASSERT_TRUE(RunUntil(*loop, [&] { return !disconnections.empty(); }));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(CloseCodeOf(frames[0]), 4002);  // the library answers with the peer's code
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].code, 4002);
    EXPECT_EQ(disconnections[0].reason, "leaving");
    EXPECT_FALSE(connections[0]->IsOpen());
}

TEST_F(WebSocketServerTest, TerminateDropsWithoutCloseFrameInsideAndOutsideCallbacks) {
    ASSERT_TRUE(server->Listen(0));
    auto inside = Connect();
    auto outside = Connect();
    onMessage = [&](const std::shared_ptr<IConnection>& connection, std::string_view, Opcode) {
        connection->Terminate();
        EXPECT_EQ(DisconnectionsOf(connection->Id()), 1u);
    };
    inside->SendFrame(kText, "drop me");
    std::vector<Frame> frames;
    ASSERT_TRUE(inside->WaitClosed(*loop, frames));
    EXPECT_TRUE(frames.empty());

    connections[1]->Terminate();
    EXPECT_EQ(DisconnectionsOf(connections[1]->Id()), 1u);
    ASSERT_TRUE(outside->WaitClosed(*loop, frames));
    EXPECT_TRUE(frames.empty());
    ASSERT_EQ(disconnections.size(), 2u);
    EXPECT_EQ(disconnections[0].code, close_code::kAbnormal);
    EXPECT_EQ(disconnections[1].code, close_code::kAbnormal);
    EXPECT_TRUE(server->Connections().empty());
}

TEST_F(WebSocketServerTest, AutoPingDropsASilentClientAndKeepsOneThatAnswers) {
    constexpr auto kPeriod = 100ms;
    server->StartAutoPing(kPeriod);
    ASSERT_TRUE(server->Listen(0));
    auto answering = Connect();
    answering->answerPings = true;
    auto silent = Connect();
    uint64_t silentId = connections[1]->Id();

    ASSERT_TRUE(RunUntil(*loop, [&] {
        answering->Poll();
        silent->Poll();
        return DisconnectionsOf(silentId) == 1;
    }));
    std::vector<Frame> frames;
    ASSERT_TRUE(silent->WaitClosed(*loop, frames));
    EXPECT_TRUE(frames.empty());  // no close frame
    EXPECT_GE(silent->pingsSeen, 1);

    // The answering client lives on through many more periods.
    bool expired = false;
    auto watch = loop->Resource<uv::Timer>();
    watch->OnTimer([&] { expired = true; });
    watch->Start(10 * kPeriod);
    RunUntil(*loop, [&] {
        answering->Poll();
        return expired;
    });
    watch->Close();
    EXPECT_GE(answering->pingsSeen, 5);
    EXPECT_TRUE(connections[0]->IsOpen());
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].code, close_code::kAbnormal);
}

TEST_F(WebSocketServerTest, APeerThatDoesNotReadIsDroppedLaterNotInsideSend) {
    ServerOptions options;
    options.maxQueuedBytes = 256 * 1024;
    server = std::make_unique<Server>(loop, options);
    Install(*server);
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    client->ShrinkReceiveBuffer();
    auto connection = connections[0];
    const std::string chunk(64 * 1024, 'q');
    for (int i = 0; i < 200 && connection->IsOpen(); ++i) {
        connection->Send(chunk);
        loop->RunNoWait();
    }
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_TRUE(disconnections.empty());  // not inside Send
    ASSERT_TRUE(RunUntil(*loop, [&] { return !disconnections.empty(); }));
    EXPECT_EQ(disconnections[0].code, close_code::kPolicy);
    EXPECT_EQ(disconnections.size(), 1u);
}

// The peer reads again after its queue overflowed: it gets the close frame with 1008.
TEST_F(WebSocketServerTest, APeerThatDoesNotReadIsToldWhyWhenItReadsAgain) {
    ServerOptions options;
    options.maxQueuedBytes = 64 * 1024;
    server = std::make_unique<Server>(loop, options);
    Install(*server);
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    auto connection = connections[0];
    const std::string chunk(16 * 1024, 'q');
    for (int i = 0; i < 5; ++i) {  // past the bound in one go, before the loop writes anything
        connection->Send(chunk);
    }
    EXPECT_FALSE(connection->IsOpen());
    std::vector<Frame> frames;
    ASSERT_TRUE(client->WaitClosed(*loop, frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, kClose);
    EXPECT_EQ(CloseCodeOf(frames.back()), close_code::kPolicy);
    EXPECT_EQ(frames.back().payload.substr(2), "does not read");
    ASSERT_TRUE(RunUntil(*loop, [&] { return !disconnections.empty(); }));
    EXPECT_EQ(disconnections[0].code, close_code::kPolicy);
}

// Unfinished messages of all connections together stay within one budget: the connection whose
// message would pass it is closed with 1009; the others go on, and the budget is freed as
// messages complete and connections end.
TEST_F(WebSocketServerTest, UnfinishedMessagesOfAllConnectionsShareOneBudget) {
    ServerOptions options;
    options.maxMessageSize = 1024 * 1024;
    options.maxBufferedBytes = 256 * 1024;
    server = std::make_unique<Server>(loop, options);
    Install(*server);
    ASSERT_TRUE(server->Listen(0));
    auto first = Connect();
    auto second = Connect();
    auto third = Connect();
    const std::string part(100 * 1024, 'p');

    // Each part is held once the pong to the ping that follows it (a control frame may come
    // between the fragments of a message) has come back.
    for (RawClient* client : {first.get(), second.get()}) {
        client->SendFrame(kBinary, part, false);
        client->SendFrame(kPing, "held?");
        auto pong = client->NextFrame(*loop);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, kPong);
    }
    third->SendFrame(kBinary, part, false);  // 300 KiB held in all: past the budget
    std::vector<Frame> frames;
    ASSERT_TRUE(third->WaitClosed(*loop, frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(CloseCodeOf(frames.back()), close_code::kMessageTooBig);
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].id, connections[2]->Id());

    // The two that fit complete their messages; then the budget holds a new large one again.
    first->SendFrame(kContinuation, "end", true);
    second->SendFrame(kContinuation, "end", true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 2; }));
    second->SendFrame(kBinary, std::string(200 * 1024, 'n'), false);
    second->SendFrame(kContinuation, "", true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 3; }));
    EXPECT_EQ(messages[2].payload.size(), 200u * 1024);
    EXPECT_EQ(disconnections.size(), 1u);
    // A small message that arrives whole needs no room: it passes whatever is held.
    first->SendFrame(kBinary, std::string(250 * 1024, 'h'), false);
    second->SendFrame(kText, "small");
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 4; }));
    EXPECT_EQ(messages[3].payload, "small");
}

// The daemon's loop is held (a long callback) while a page answers a ping: the tick that comes late
// after the hold finds the answer still unread, and must not drop the page for the daemon's stall.
TEST_F(WebSocketServerTest, AutoPingDoesNotCountTheLoopsOwnStallAgainstAPage) {
    constexpr auto kPeriod = 100ms;
    server->StartAutoPing(kPeriod);
    ASSERT_TRUE(server->Listen(0));
    auto answering = Connect();
    auto silent = Connect();
    const uint64_t answeringId = connections[0]->Id();
    const uint64_t silentId = connections[1]->Id();
    std::string pingPayload;
    for (int round = 0; round < 3; ++round) {
        // A ping arrives; the page answers at once, while the loop is not served.
        const int pings = answering->pingsSeen;
        ASSERT_TRUE(RunUntil(*loop, [&] {
            answering->Poll();
            return answering->pingsSeen > pings;
        }));
        answering->SendFrame(kPong, "qel");
        // The loop is held for five periods before it reads the answer, as when a callback of the
        // daemon's runs long: the next iteration runs the late tick before it reads the sockets.
        std::this_thread::sleep_for(5 * kPeriod);
        // The ticks after the hold: the page stays.
        bool expired = false;
        auto watch = loop->Resource<uv::Timer>();
        watch->OnTimer([&] { expired = true; });
        watch->Start(kPeriod / 2);
        RunUntil(*loop, [&] { return expired; });
        watch->Close();
        ASSERT_EQ(DisconnectionsOf(answeringId), 0u) << "round " << round;
        answering->answerPings = true;
        answering->Poll();
        answering->answerPings = false;
    }
    // A page that really is silent is still dropped, stall or not.
    ASSERT_TRUE(RunUntil(*loop, [&] {
        answering->answerPings = true;
        answering->Poll();
        return DisconnectionsOf(silentId) == 1;
    }));
    EXPECT_EQ(DisconnectionsOf(answeringId), 0u);
    EXPECT_TRUE(connections[0]->IsOpen());
}

// Past the connection bound a new client gets a close frame with 1013 right after its handshake,
// without reaching the handlers; once one has left, a new one is served again.
TEST_F(WebSocketServerTest, ConnectionsPastTheBoundAreToldToTryAgainLater) {
    ServerOptions options;
    options.maxConnections = 2;
    server = std::make_unique<Server>(loop, options);
    Install(*server);
    ASSERT_TRUE(server->Listen(0));
    auto first = Connect();
    auto second = Connect();
    RawClient refused(server->Port());
    ASSERT_TRUE(refused.Handshake(*loop));
    std::vector<Frame> frames;
    ASSERT_TRUE(refused.WaitClosed(*loop, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, kClose);
    EXPECT_EQ(CloseCodeOf(frames[0]), 1013);
    EXPECT_EQ(connections.size(), 2u);
    EXPECT_TRUE(disconnections.empty());

    first.reset();
    ASSERT_TRUE(RunUntil(*loop, [&] { return disconnections.size() == 1; }));
    auto third = Connect();
    EXPECT_EQ(connections.size(), 3u);
    third->SendFrame(kText, "served");
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 1; }));
}

// At the socket bound the server goes on accepting: a socket of the address that holds the most is
// closed at once, and one of another address takes the place of the oldest socket of the address
// holding the most that is not an open connection. One log line for each kind, not one per socket.
TEST_F(WebSocketServerTest, AtTheSocketBoundTheAddressHoldingTheMostGivesWay) {
    test::LogCapture log;
    ServerOptions options;
    options.maxSockets = 3;
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawClient>(server->Port(), "127.0.0.2"));
    }
    ASSERT_TRUE(RunUntil(*loop, [&] { return log.Contains("sockets, its limit; from now on"); }));
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 5; ++i) {
        refused.push_back(std::make_unique<RawClient>(server->Port(), "127.0.0.2"));
    }
    ASSERT_TRUE(RunUntil(*loop, [&] {
        return std::all_of(refused.begin(), refused.end(), [&](const auto& client) { return client->ClosedNow(); });
    }));
    for (const auto& client : idle) {
        EXPECT_FALSE(client->ClosedNow());
    }
    EXPECT_EQ(log.Count("at once (its address holds the most"), 1u);

    // Another address gets in, in the place of the oldest handshake.
    RawClient other(server->Port(), "127.0.0.3");
    ASSERT_TRUE(other.Handshake(*loop));
    ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() == 1; }));
    EXPECT_TRUE(idle[0]->ClosedNow());
    EXPECT_FALSE(idle[1]->ClosedNow());
    EXPECT_FALSE(idle[2]->ClosedNow());
    // 127.0.0.3 holds one socket, 127.0.0.2 two: a second one of 127.0.0.3 still gets in.
    RawClient second(server->Port(), "127.0.0.3");
    ASSERT_TRUE(RunUntil(*loop, [&] { return idle[1]->ClosedNow(); }));
    // Now 127.0.0.3 holds the most, but its open connection never gives way: its handshake does.
    RawClient third(server->Port(), "127.0.0.4");
    ASSERT_TRUE(RunUntil(*loop, [&] { return second.ClosedNow(); }));
    EXPECT_FALSE(idle[2]->ClosedNow());
    EXPECT_FALSE(third.ClosedNow());
    other.SendFrame(kText, "served");
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 1; }));
    EXPECT_EQ(log.Count("to make room for"), 1u);
    EXPECT_TRUE(disconnections.empty());
}

// A socket closed to make room keeps its descriptor until the library's next pass, and one pass may
// accept a whole queue: past a quarter of the bound of such sockets only an address holding nothing
// may take another's place, past half nobody; once the library has let them go, evictions resume.
TEST_F(WebSocketServerTest, SocketsStillBeingClosedBoundTheEvictionsOfOnePass) {
    ServerOptions options;
    options.maxSockets = 4;  // a quarter: 1
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawClient>(server->Port(), "127.0.0.2"));
    }
    for (int i = 0; i < 20; ++i) {
        loop->RunNoWait();
    }
    // Queued together, accepted in one pass: the first evicts, the second (holding nothing, one
    // socket still being closed) too, the third is closed at once.
    RawClient first(server->Port(), "127.0.0.3");
    RawClient second(server->Port(), "127.0.0.4");
    RawClient third(server->Port(), "127.0.0.5");
    loop->RunNoWait();
    ASSERT_TRUE(RunUntil(*loop, [&] { return third.ClosedNow(); }));
    EXPECT_FALSE(first.ClosedNow());
    EXPECT_FALSE(second.ClosedNow());
    EXPECT_TRUE(idle[0]->ClosedNow());
    EXPECT_TRUE(idle[1]->ClosedNow());
    EXPECT_FALSE(idle[2]->ClosedNow());
    RawClient later(server->Port(), "127.0.0.6");
    ASSERT_TRUE(later.Handshake(*loop));
    EXPECT_TRUE(idle[2]->ClosedNow());
}

// A socket that has not become a connection within the handshake time-out is closed, whether it sent
// nothing or an unfinished request; a connection made in time is kept.
TEST_F(WebSocketServerTest, ASocketThatDoesNotCompleteItsHandshakeInTimeIsClosed) {
    test::LogCapture log;
    ServerOptions options;
    options.handshakeTimeout = 300ms;
    Serve(options);
    RawClient silent(server->Port());
    RawClient unfinished(server->Port());
    unfinished.SendRaw("GET / HTTP/1.1\r\n");  // and no more
    auto page = Connect();
    EXPECT_FALSE(silent.Closed());
    ASSERT_TRUE(RunUntil(*loop, [&] {
        silent.Poll();
        unfinished.Poll();
        return silent.Closed() && unfinished.Closed();
    }));
    EXPECT_TRUE(log.Contains("has not completed a handshake within 300 ms"));
    // Well past its own time-out, the connection is served.
    const auto until = std::chrono::steady_clock::now() + 2 * options.handshakeTimeout;
    RunUntil(*loop, [&] { return std::chrono::steady_clock::now() >= until; });
    page->SendFrame(kText, "served");
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 1; }));
    EXPECT_TRUE(disconnections.empty());
}

// When every connection is taken, a newcomer from an address holding fewer takes the place of the
// oldest evictable connection of the address holding the most (closed with 1013); a connection
// marked not evictable is passed over; a newcomer of the largest holder is refused.
TEST_F(WebSocketServerTest, WhenConnectionsAreAllTakenTheAddressHoldingTheMostGivesWay) {
    test::LogCapture log;
    ServerOptions options;
    options.maxConnections = 3;
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> clients;
    auto connectFrom = [&](const char* address) {
        auto client = std::make_unique<RawClient>(server->Port(), address);
        EXPECT_TRUE(client->Handshake(*loop));
        clients.push_back(std::move(client));
        return clients.back().get();
    };
    RawClient* a1 = connectFrom("127.0.0.2");
    RawClient* a2 = connectFrom("127.0.0.2");
    RawClient* b1 = connectFrom("127.0.0.3");
    ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() == 3; }));
    const uint64_t a1Id = connections[0]->Id();
    connectFrom("127.0.0.4");
    ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() == 4; }));
    std::vector<Frame> frames;
    ASSERT_TRUE(a1->WaitClosed(*loop, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(CloseCodeOf(frames[0]), 1013);
    EXPECT_EQ(frames[0].payload.substr(2), kEvictedReason);
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].id, a1Id);
    EXPECT_EQ(disconnections[0].code, 1013);
    EXPECT_TRUE(log.Contains("closing 127.0.0.2:"));

    // All hold one now. 127.0.0.2's page is kept whatever happens: the oldest of the others goes.
    connections[1]->SetEvictable(false);
    connectFrom("127.0.0.5");
    ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() == 5; }));
    ASSERT_TRUE(b1->WaitClosed(*loop, frames));
    a2->Poll();
    EXPECT_FALSE(a2->Closed());
    // A newcomer of an address that holds as many as any other is refused.
    RawClient* refused = connectFrom("127.0.0.2");
    ASSERT_TRUE(refused->WaitClosed(*loop, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(CloseCodeOf(frames[0]), 1013);
    EXPECT_EQ(frames[0].payload.substr(2), "too many connections");
    EXPECT_EQ(connections.size(), 5u);
    a2->SendFrame(kText, "served");
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 1; }));
}

TEST_F(WebSocketServerTest, ListenFailsOnATakenPortAndLeavesNothingOnTheLoop) {
    ASSERT_TRUE(server->Listen(0));
    uint16_t taken = server->Port();
    Server second(loop);
    EXPECT_FALSE(second.Listen(taken));
    EXPECT_EQ(second.Port(), 0);
    EXPECT_FALSE(second.Listen(0));  // a failed server stays unusable

    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    Server third(loop);
    EXPECT_FALSE(third.Listen(ntohs(address.sin_port), "127.0.0.1"));
    close(holder);
}

TEST_F(WebSocketServerTest, FailureInsideTheLibraryIsReportedAndCleanedUp) {
    // An interface name cannot be checked beforehand: the library itself refuses it.
    EXPECT_FALSE(server->Listen(0, "qel-no-such-if"));
    EXPECT_EQ(server->Port(), 0);
    EXPECT_FALSE(server->Listen(0));
}

TEST_F(WebSocketServerTest, StopEndsEveryConnectionOnceAndTheLoopEnds) {
    server->StartAutoPing(50ms);
    ASSERT_TRUE(server->Listen(0));
    auto first = Connect();
    auto second = Connect();
    connections[0]->Close(close_code::kNormal, {});
    server->Stop();
    ASSERT_EQ(disconnections.size(), 2u);  // the closed one is not announced again
    EXPECT_EQ(disconnections[0].code, close_code::kNormal);
    EXPECT_EQ(disconnections[1].code, close_code::kGoingAway);
    EXPECT_TRUE(server->Connections().empty());
    EXPECT_EQ(server->Port(), 0);
    EXPECT_FALSE(server->Listen(0));
    connections[1]->Send("after stop");
    connections[1]->Close(close_code::kNormal, {});

    loop->Run();  // returns: the library has closed its handles and pings have stopped
    EXPECT_FALSE(loop->Alive());
    std::vector<Frame> frames;
    EXPECT_TRUE(second->WaitClosed(*loop, frames, 1s));
    EXPECT_EQ(disconnections.size(), 2u);
}

TEST_F(WebSocketServerTest, StopFromInsideAHandler) {
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    onMessage = [&](const std::shared_ptr<IConnection>&, std::string_view, Opcode) { server->Stop(); };
    client->SendFrame(kText, "stop");
    ASSERT_TRUE(RunUntil(*loop, [&] { return !disconnections.empty(); }));
    loop->Run();
    EXPECT_FALSE(loop->Alive());
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].code, close_code::kGoingAway);
}

TEST_F(WebSocketServerTest, StopThenLoopStoppedAtOnceThenDestroyed) {
    // The daemons' shutdown: a signal callback stops the server and the loop in one go.
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    auto trigger = loop->Resource<uv::Timer>();
    trigger->OnTimer([&] {
        server->Stop();
        loop->Stop();
    });
    trigger->Start(1ms);
    loop->Run();
    trigger->Close();
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].code, close_code::kGoingAway);
    server.reset();
    EXPECT_FALSE(loop->Alive());
}

TEST_F(WebSocketServerTest, StopThenCloseAllThenDestroyed) {
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    server->Stop();
    EXPECT_EQ(loop->CloseAll(), 0);  // completes the library's closes; nothing of it stays open
    server.reset();
    client->Poll();
    EXPECT_TRUE(client->Closed());
}

TEST_F(WebSocketServerTest, DestroyingTheServerRunsNoHandlerAndLeavesConnectionsHarmless) {
    ASSERT_TRUE(server->Listen(0));
    auto client = Connect();
    auto connection = connections[0];
    server.reset();
    EXPECT_TRUE(disconnections.empty());
    EXPECT_FALSE(connection->IsOpen());
    connection->Send("nobody");
    connection->Close(close_code::kNormal, {});
    connection->Terminate();
    EXPECT_TRUE(disconnections.empty());
    EXPECT_FALSE(loop->Alive());
}

TEST_F(WebSocketServerTest, ConnectionIdsAreUniqueAndIncreasing) {
    ASSERT_TRUE(server->Listen(0));
    auto a = Connect();
    auto b = Connect();
    a.reset();
    ASSERT_TRUE(RunUntil(*loop, [&] { return disconnections.size() == 1; }));
    auto c = Connect();
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_LT(connections[0]->Id(), connections[1]->Id());
    EXPECT_LT(connections[1]->Id(), connections[2]->Id());
    EXPECT_EQ(disconnections[0].code, close_code::kAbnormal);  // gone without a close frame
    EXPECT_EQ(server->Connections().size(), 2u);
}

TEST_F(WebSocketServerTest, UserDataStaysWithTheConnection) {
    ASSERT_TRUE(server->Listen(0));
    onConnection = [](const std::shared_ptr<IConnection>& connection) {
        connection->SetUserData(std::make_shared<std::string>("client-" + std::to_string(connection->Id())));
    };
    std::string seen;
    onMessage = [&](const std::shared_ptr<IConnection>& connection, std::string_view, Opcode) {
        seen = *std::static_pointer_cast<std::string>(connection->UserData());
    };
    auto client = Connect();
    client->SendFrame(kText, "who");
    ASSERT_TRUE(RunUntil(*loop, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "client-" + std::to_string(connections[0]->Id()));
}

// A frame header announcing more than the connection may send closes it with 1009 when its first
// bytes arrive, before the rest is awaited or anything is held; a connection's own limit is capped
// at the server's.
TEST_F(WebSocketServerTest, AFrameAnnouncingMoreThanTheConnectionsLimitIsRefusedAtOnce) {
    ServerOptions options;
    options.maxMessageSize = 1024 * 1024;
    onConnection = [&](const std::shared_ptr<IConnection>& connection) {
        connection->SetMessageLimit(connections.size() == 1 ? 1000 : SIZE_MAX);
    };
    Serve(options);
    auto small = Connect();
    auto capped = Connect();

    // Whole and in fragments, up to the connection's limit.
    small->SendFrame(kText, std::string(1000, 's'));
    small->SendFrame(kBinary, std::string(600, 'a'), false);
    small->SendFrame(kContinuation, std::string(400, 'b'), true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 2; }));

    // One byte of a frame announcing 1001: refused at once, the rest never sent (the close frame
    // comes at once; the peer's answer would be taken for the rest of its frame).
    small->SendFrameStart(kBinary, 1001, "x");
    // A fragment that takes the message past the limit.
    auto fragments = Connect();
    connections.back()->SetMessageLimit(1000);
    fragments->SendFrame(kBinary, std::string(600, 'a'), false);
    fragments->SendFrameStart(kContinuation, 401, "b", true);
    // A limit above the server's stands for the server's: 63 MiB announced, one byte sent.
    capped->SendFrameStart(kBinary, 63ull * 1024 * 1024, "x", false);
    for (RawClient* client : {small.get(), fragments.get(), capped.get()}) {
        auto close = client->NextFrame(*loop);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, kClose);
        EXPECT_EQ(CloseCodeOf(*close), close_code::kMessageTooBig);
    }
    EXPECT_EQ(messages.size(), 2u);
    ASSERT_EQ(disconnections.size(), 3u);
    for (const Disconnection& d : disconnections) {
        EXPECT_EQ(d.code, close_code::kMessageTooBig);
    }
}

// The budget of unfinished messages is not taken by announcements: a connection with a small limit
// that announces a large frame holds nothing, and another connection's large message still fits.
TEST_F(WebSocketServerTest, AnnouncedFramesDoNotReserveTheBudgetBeyondTheLimit) {
    ServerOptions options;
    options.maxMessageSize = 1024 * 1024;
    options.maxBufferedBytes = 256 * 1024;
    Serve(options);
    auto hog = Connect();
    connections.back()->SetMessageLimit(64 * 1024);
    auto page = Connect();

    // The hog announces 240 KiB, sends a byte of it and waits.
    hog->SendFrameStart(kBinary, 240 * 1024, "t", false);
    auto close = hog->NextFrame(*loop);
    ASSERT_TRUE(close);
    EXPECT_EQ(CloseCodeOf(*close), close_code::kMessageTooBig);

    const std::string upload(200 * 1024, 'u');
    page->SendFrame(kBinary, upload.substr(0, 100 * 1024), false);
    page->SendFrame(kContinuation, upload.substr(100 * 1024), true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 1; }));
    EXPECT_EQ(messages[0].payload, upload);
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].id, connections[0]->Id());
}

// A message's memory is counted as its bytes arrive: a frame header announcing much holds nothing
// ahead, the buffer grows with what comes (at most twice it), and each address's share is known.
TEST(ReceiveBudgetTest, CountsWhatArrivesNotWhatIsAnnounced) {
    FreedMemory freed;
    ReceiveBudget budget(1024 * 1024, freed);
    constexpr size_t kLimit = 16 * 1024 * 1024;  // of one message
    constexpr size_t kAnnounced = 512 * 1024;     // by the frame's header, within the budget
    const std::string chunk(1000, 'x');
    std::string buffer;
    std::string other;
    ASSERT_TRUE(budget.Append(other, "10.0.0.2", chunk.data(), chunk.size(), 0, kLimit));
    size_t arrived = 0;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(budget.Append(buffer, "10.0.0.1", chunk.data(), chunk.size(), kAnnounced - arrived - chunk.size(),
                                  kLimit));
        arrived += chunk.size();
        EXPECT_LE(budget.HeldBy("10.0.0.1"), 2 * arrived) << "after " << arrived << " bytes";
        EXPECT_GE(budget.HeldBy("10.0.0.1"), arrived - 15);  // less what fits inside the string itself
    }
    EXPECT_EQ(budget.Held(), budget.HeldBy("10.0.0.1") + budget.HeldBy("10.0.0.2"));
    auto largest = budget.LargestHolder();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->first, "10.0.0.1");

    // Past the budget, the hook is asked for room; when it frees nothing, nothing more is held.
    std::vector<std::pair<std::string, size_t>> asked;
    budget.OnNoRoom([&](const std::string& address, size_t wanted) {
        asked.emplace_back(address, wanted);
        return false;
    });
    const std::string big(900 * 1024, 'b');
    const size_t held = budget.Held();
    EXPECT_FALSE(budget.Append(other, "10.0.0.2", big.data(), big.size(), 0, kLimit));
    EXPECT_EQ(budget.Held(), held);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "10.0.0.2");
    EXPECT_GE(asked[0].second, big.size());

    // A hook that lets the largest holder go makes the room.
    budget.OnNoRoom([&](const std::string&, size_t) {
        budget.Release(buffer, "10.0.0.1");
        return true;
    });
    EXPECT_TRUE(budget.Append(other, "10.0.0.2", big.data(), big.size(), 0, kLimit));
    EXPECT_EQ(budget.HeldBy("10.0.0.1"), 0u);
    budget.Release(other, "10.0.0.2");
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_FALSE(budget.LargestHolder());
}

// Connections of another address that announce large frames and send a few bytes of them hold
// only those bytes: a page's message that arrives in several reads still fits the budget, and the
// announcers are not closed for what they did not send.
TEST_F(WebSocketServerTest, AnnouncedButUnsentBytesTakeNoRoomFromAnotherPage) {
    ServerOptions options;
    options.maxMessageSize = 1024 * 1024;
    options.maxBufferedBytes = 256 * 1024;
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> announcers;
    for (int i = 0; i < 2; ++i) {
        announcers.push_back(Connect("127.0.0.2"));
        announcers.back()->SendFrameStart(kBinary, 120 * 1024, std::string(16, 'a'), false);
    }
    RunUntil(*loop, [] { return false; }, 200ms);  // their bytes are taken in
    auto page = Connect();
    const std::string upload(100 * 1024, 'u');
    page->SendFrame(kBinary, upload.substr(0, 60 * 1024), false);
    page->SendFrame(kContinuation, upload.substr(60 * 1024), true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return !messages.empty() || !disconnections.empty(); }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, upload);
    EXPECT_TRUE(disconnections.empty());
}

// When unfinished messages fill the budget, the address holding the most gives way (its oldest
// unfinished message's connection, logged with what the address holds), not a page that holds less.
TEST_F(WebSocketServerTest, WhenUnfinishedMessagesFillTheBudgetTheAddressHoldingTheMostGivesWay) {
    test::LogCapture log;
    ServerOptions options;
    options.maxMessageSize = 1024 * 1024;
    options.maxBufferedBytes = 256 * 1024;
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(Connect("127.0.0.2"));
        // Held once the pong to the ping that follows the frame has come back.
        holders.back()->SendFrame(kBinary, std::string(100 * 1024, 'h'), false);
        holders.back()->SendFrame(kPing, "held?");
        auto pong = holders.back()->NextFrame(*loop);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, kPong);
    }
    auto page = Connect();
    page->SendFrame(kBinary, std::string(100 * 1024, 'p'), false);
    page->SendFrame(kContinuation, "end", true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0].id, connections[2]->Id());
    EXPECT_EQ(messages[0].payload.size(), 100u * 1024 + 3);

    // The older holder was closed; the younger one completes its message.
    std::vector<Frame> frames;
    ASSERT_TRUE(holders[0]->WaitClosed(*loop, frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(CloseCodeOf(frames.back()), close_code::kMessageTooBig);
    holders[1]->SendFrame(kContinuation, "end", true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[1].id, connections[1]->Id());
    ASSERT_TRUE(RunUntil(*loop, [&] { return !disconnections.empty(); }));
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].id, connections[0]->Id());
    EXPECT_EQ(disconnections[0].code, close_code::kMessageTooBig);
    EXPECT_EQ(log.Count("127.0.0.2:" + std::to_string(holders[0]->LocalPort()) + " gives way"), 1u);
}

// A message once begun must keep pace with the slowest link served: one trickled a byte at a time
// is closed after its grace (logged), while a page sending a longer message at that pace is served.
TEST_F(WebSocketServerTest, AMessageThatDoesNotKeepPaceWithTheSlowestLinkIsClosed) {
    test::LogCapture log;
    ServerOptions options;
    options.messageGrace = 500ms;
    options.slowestLinkBytesPerSecond = 256;
    options.closeGrace = 1s;  // the trickler's answer to the close frame is taken for its frame's rest
    Serve(options);
    auto trickler = Connect("127.0.0.2");
    auto page = Connect();

    trickler->SendFrameStart(kBinary, 64 * 1024, std::string(16, 't'), false);
    const std::string chunk(2048, 'c');
    for (int i = 0; i < 10; ++i) {
        page->SendFrame(i == 0 ? kBinary : kContinuation, chunk, false);
        if (!trickler->ClosedNow()) {
            trickler->SendRaw("t");
        }
        RunUntil(*loop, [] { return false; }, 100ms);
    }
    page->SendFrame(kContinuation, "", true);
    ASSERT_TRUE(RunUntil(*loop, [&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0].payload.size(), 10u * chunk.size());

    std::vector<Frame> frames;
    ASSERT_TRUE(trickler->WaitClosed(*loop, frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(CloseCodeOf(frames.back()), close_code::kPolicy);
    ASSERT_EQ(disconnections.size(), 1u);
    EXPECT_EQ(disconnections[0].id, connections[0]->Id());
    EXPECT_TRUE(log.Contains("127.0.0.2:" + std::to_string(trickler->LocalPort()) + " is too slow"));
    EXPECT_FALSE(page->ClosedNow());
}

// A paused connection's frames wait in its socket until the pause ends, then arrive in order;
// another connection is served meanwhile, and a shorter pause does not cut a longer one short.
TEST_F(WebSocketServerTest, APausedConnectionIsReadAgainWhenItsPauseEnds) {
    ASSERT_TRUE(server->Listen(0));
    auto paused = Connect();
    auto other = Connect();
    connections[0]->PauseReceiving(std::chrono::duration_cast<std::chrono::milliseconds>(test::Scaled(1s)));
    connections[0]->PauseReceiving(10ms);
    paused->SendFrame(kText, "first");
    paused->SendFrame(kText, "second");
    other->SendFrame(kText, "served");
    ASSERT_TRUE(RunUntil(*loop, [&] { return !messages.empty(); }));
    RunUntil(*loop, [] { return false; }, 100ms);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, "served");

    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 3; }));
    EXPECT_EQ(messages[1].payload, "first");
    EXPECT_EQ(messages[2].payload, "second");
    EXPECT_TRUE(disconnections.empty());
}

// Connections of one peer address are bounded: one more is told to try again later (1013), logged
// once; other addresses are served, and the address is served again when one of its own has left.
TEST_F(WebSocketServerTest, ConnectionsFromOneAddressAreBounded) {
    test::LogCapture log;
    ServerOptions options;
    options.maxConnectionsPerAddress = 2;
    Serve(options);
    auto connectFrom = [&](const char* address) {
        auto client = std::make_unique<RawClient>(server->Port(), address);
        EXPECT_TRUE(client->Handshake(*loop));
        return client;
    };
    std::vector<std::unique_ptr<RawClient>> kept;
    kept.push_back(connectFrom("127.0.0.2"));
    kept.push_back(connectFrom("127.0.0.2"));
    ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() == 2; }));
    // Shown (and counted) as its IPv4 address, also when the server listens on IPv6 as well.
    EXPECT_EQ(connections[0]->RemoteAddress(), "127.0.0.2");
    for (int i = 0; i < 3; ++i) {
        auto refused = connectFrom("127.0.0.2");
        std::vector<Frame> frames;
        ASSERT_TRUE(refused->WaitClosed(*loop, frames));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(CloseCodeOf(frames[0]), 1013);
        EXPECT_EQ(frames[0].payload.substr(2), "too many connections from this address");
    }
    EXPECT_EQ(log.Count("its limit for one address"), 1u);
    kept.push_back(connectFrom("127.0.0.1"));
    ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() == 3; }));
    EXPECT_TRUE(disconnections.empty());

    kept.erase(kept.begin());
    ASSERT_TRUE(RunUntil(*loop, [&] { return disconnections.size() == 1; }));
    kept.push_back(connectFrom("127.0.0.2"));
    ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() == 4; }));
    kept.back()->SendFrame(kText, "served");
    ASSERT_TRUE(RunUntil(*loop, [&] { return messages.size() == 1; }));
}

// The outgoing data waiting for all connections together is bounded: past it the connection with
// the most waiting is closed with 1008 (from the loop, not inside the Send), whichever connection
// is being sent to; the others keep what they were sent.
TEST_F(WebSocketServerTest, UnsentDataOfAllConnectionsSharesOneBound) {
    ServerOptions options;
    options.maxQueuedBytes = 1024 * 1024;
    options.maxQueuedBytesTotal = 256 * 1024;
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Connect());
    }
    const std::string chunk(16 * 1024, 'q');
    // Queued before the loop writes anything: 144 KiB for the first, 64 KiB for the second.
    for (int i = 0; i < 9; ++i) {
        connections[0]->Send(chunk);
    }
    for (int i = 0; i < 4; ++i) {
        connections[1]->Send(chunk);
    }
    // The third's fourth chunk takes the total past 256 KiB: the first, with the most, goes.
    for (int i = 0; i < 3; ++i) {
        connections[2]->Send(chunk);
    }
    EXPECT_TRUE(connections[0]->IsOpen());
    connections[2]->Send(chunk);
    EXPECT_FALSE(connections[0]->IsOpen());
    EXPECT_TRUE(connections[2]->IsOpen());
    // The third grows until it has the most itself: then it goes, the second stays.
    for (int i = 0; i < 20 && connections[2]->IsOpen(); ++i) {
        connections[2]->Send(chunk);
    }
    EXPECT_FALSE(connections[2]->IsOpen());
    EXPECT_TRUE(connections[1]->IsOpen());
    EXPECT_TRUE(disconnections.empty());  // not inside Send
    // A single frame larger than the bound goes out alone, taking no one else with it.
    connections[3]->Send(std::string(300 * 1024, 'b'));
    EXPECT_TRUE(connections[3]->IsOpen());
    EXPECT_TRUE(connections[1]->IsOpen());

    // They are told why (their peers read now).
    for (RawClient* client : {clients[0].get(), clients[2].get()}) {
        std::vector<Frame> frames;
        ASSERT_TRUE(client->WaitClosed(*loop, frames));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(CloseCodeOf(frames.back()), close_code::kPolicy);
    }
    ASSERT_TRUE(RunUntil(*loop, [&] { return disconnections.size() == 2; }));
    EXPECT_EQ(disconnections[0].code, close_code::kPolicy);
    EXPECT_EQ(disconnections[1].code, close_code::kPolicy);
    EXPECT_EQ(DisconnectionsOf(connections[0]->Id()) + DisconnectionsOf(connections[2]->Id()), 2u);
    std::vector<Frame> frames;
    ASSERT_TRUE(RunUntil(*loop, [&] {
        clients[1]->Poll();
        clients[3]->Poll();
        std::vector<Frame> more = clients[1]->TakeFrames();
        frames.insert(frames.end(), more.begin(), more.end());
        return frames.size() >= 4;
    }));
    ASSERT_EQ(frames.size(), 4u);
    for (const Frame& frame : frames) {
        EXPECT_EQ(frame.payload, chunk);
    }
    auto big = clients[3]->NextFrame(*loop);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->payload.size(), 300u * 1024);
    EXPECT_EQ(disconnections.size(), 2u);
}

// Every accepted socket takes a unit of the stranger budget before anything else is done for it:
// past its address's own rate, or past the part of the budget in all left to an address that keeps
// asking, it is closed at once, before any handshake (the connection handler never runs for it), and
// one line counts the refusals. Another address still gets its share, as the budget's rule gives it.
TEST_F(WebSocketServerTest, SocketsPastTheStrangerBudgetAreClosedBeforeAnyHandshake) {
    test::LogCapture log;
    StrangerBudget::Policy policy;
    policy.perSecond = 0.001;  // nothing comes back while the test runs
    policy.burst = 16;
    policy.perAddressPerSecond = 0.001;
    policy.perAddressBurst = 6;
    auto budget = std::make_shared<StrangerBudget>(policy);
    ServerOptions options;
    options.budget = budget;
    Serve(options);
    std::vector<std::unique_ptr<RawClient>> kept;
    // Tries `count` sockets from `from`; how many were served (a refused one is never served after).
    auto tryFrom = [&](const char* from, int count) {
        int served = 0;
        for (int i = 0; i < count; ++i) {
            const size_t before = connections.size();
            auto client = std::make_unique<RawClient>(server->Port(), from);
            if (client->Handshake(*loop)) {
                EXPECT_EQ(served, i) << from << " #" << i;
                ++served;
                EXPECT_TRUE(RunUntil(*loop, [&] { return connections.size() == before + 1; }));
                EXPECT_EQ(connections.back()->RemoteAddress(), from);
                kept.push_back(std::move(client));
            } else {
                EXPECT_TRUE(client->ClosedNow()) << from << " #" << i;
            }
        }
        return served;
    };
    // 127.0.0.2: its own burst, then its own rate refuses (taking nothing in all).
    EXPECT_EQ(tryFrom("127.0.0.2", 8), 6);
    EXPECT_EQ(budget->RefusedTooFast(), 2u);
    EXPECT_EQ(budget->RefusedBusy(), 0u);
    // 127.0.0.3 finds 10 of 16 left: its first ask, a newcomer's, is served; asking on, it is no
    // longer quiet and is served only down to the last half: the budget in all refuses the rest.
    EXPECT_EQ(tryFrom("127.0.0.3", 8), 2);
    EXPECT_EQ(budget->RefusedBusy(), 6u);
    // A proven address still gets in.
    budget->Prove("127.0.0.4");
    EXPECT_EQ(tryFrom("127.0.0.4", 1), 1);
    for (int turn = 0; turn < 20; ++turn) {
        loop->RunNoWait();
    }
    EXPECT_EQ(connections.size(), kept.size());
    // One line for all the refusals, written at the first.
    ASSERT_EQ(log.Count("past the budget of new connections"), 1u);
    EXPECT_TRUE(log.Contains("the last from 127.0.0.2, for its address's own rate"));
    for (const auto& client : kept) {
        EXPECT_FALSE(client->ClosedNow());
    }
    EXPECT_TRUE(disconnections.empty());
}

// The peer's address and port are read when its socket is accepted and kept: a peer that sends its
// handshake and leaves before the server has answered is still named by its connection.
TEST_F(WebSocketServerTest, TheAddressReadAtAcceptanceNamesAPeerGoneByItsHandshake) {
    ASSERT_TRUE(server->Listen(0));
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        const size_t before = connections.size();
        RawClient client(server->Port(), from);
        const uint16_t port = client.LocalPort();
        for (int turn = 0; turn < 20; ++turn) {
            loop->RunNoWait();  // accepted
        }
        client.SendRaw(RawClient::kRequest);
        client.Leave();
        ASSERT_TRUE(RunUntil(*loop, [&] { return connections.size() > before; })) << from;
        EXPECT_EQ(connections.back()->RemoteAddress(), from);
        EXPECT_EQ(connections.back()->RemotePort(), port);
        ASSERT_TRUE(RunUntil(*loop, [&] { return DisconnectionsOf(connections.back()->Id()) == 1; })) << from;
    }
}

// Churn from many addresses, each holding one connection, in a full pool: the page that has been
// open for a while answering its pings (and a page of its address, once proven, from its first
// moment) gives way last, while newcomers make room for each other; without proving, the oldest
// page is the first to go. Eviction lines stay throttled.
TEST_F(WebSocketServerTest, APageThatHasProvenItselfOutlastsChurnFromManyAddresses) {
    for (const bool proving : {true, false}) {
        SCOPED_TRACE(proving ? "proving" : "not proving");
        test::LogCapture log;
        connections.clear();
        disconnections.clear();
        messages.clear();
        StrangerBudget::Policy policy;
        policy.perSecond = 1000;
        policy.burst = 1000;
        policy.perAddressPerSecond = 1000;
        policy.perAddressBurst = 1000;
        auto budget = std::make_shared<StrangerBudget>(policy);
        ServerOptions options;
        options.maxConnections = 4;
        options.budget = budget;
        options.provenAfter = proving ? test::Scaled(300ms) : 0ms;
        server = std::make_unique<Server>(loop, options);
        Install(*server);
        server->StartAutoPing(test::Scaled(100ms));
        ASSERT_TRUE(server->Listen(0));

        std::vector<std::unique_ptr<RawClient>> clients;  // every one answers its pings
        auto answer = [&] {
            for (auto& client : clients) {
                client->Poll();
            }
        };
        int next = 3;
        auto connectFrom = [&](const std::string& from) {
            auto client = std::make_unique<RawClient>(server->Port(), from.c_str());
            client->answerPings = true;
            EXPECT_TRUE(client->Handshake(*loop, answer)) << from;
            clients.push_back(std::move(client));
            return clients.back().get();
        };
        auto newcomers = [&](int count) {
            for (int i = 0; i < count; ++i) {
                connectFrom("127.0.0." + std::to_string(next++));
            }
        };

        RawClient* page = connectFrom("127.0.0.2");
        const auto until = std::chrono::steady_clock::now() + 3 * options.provenAfter + test::Scaled(300ms);
        ASSERT_TRUE(RunUntil(*loop, [&] {
            answer();
            return proving ? budget->Proven("127.0.0.2") : std::chrono::steady_clock::now() >= until;
        }));
        newcomers(8);
        answer();
        page->Poll();
        if (!proving) {
            std::vector<Frame> frames;
            ASSERT_TRUE(page->WaitClosed(*loop, frames));
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(CloseCodeOf(frames[0]), 1013);
            EXPECT_EQ(frames[0].payload.substr(2), kEvictedReason);
            continue;
        }
        ASSERT_FALSE(page->Closed());
        EXPECT_EQ(DisconnectionsOf(connections[0]->Id()), 0u);
        EXPECT_EQ(disconnections.size(), 8u - 3u);
        EXPECT_EQ(log.Count("to make room for"), 1u);
        page->SendFrame(kText, "served");
        ASSERT_TRUE(RunUntil(*loop, [&] {
            answer();
            return messages.size() == 1;
        }));

        // It leaves; its address's next page starts proven and outlasts newcomers too.
        page->SendClose(close_code::kNormal, {});
        ASSERT_TRUE(RunUntil(*loop, [&] {
            answer();
            return DisconnectionsOf(connections[0]->Id()) == 1;
        }));
        RawClient* again = connectFrom("127.0.0.2");
        const auto againId = connections.back()->Id();
        newcomers(6);
        answer();
        EXPECT_FALSE(again->Closed());
        EXPECT_EQ(DisconnectionsOf(againId), 0u);
    }
}

// Lines a peer can cause at will, one per connection, are written at most once every 10 s each,
// the first at once: handshakes refused for their Origin, silent connections dropped.
TEST_F(WebSocketServerTest, LinesAPeerCanRepeatAtWillAreThrottled) {
    test::LogCapture log;
    ServerOptions options;
    options.acceptOrigin = [](std::string_view origin, std::string_view) { return origin == "http://own"; };
    Serve(options);
    server->StartAutoPing(test::Scaled(50ms));
    for (int i = 0; i < 3; ++i) {
        RawClient foreign(server->Port(), "127.0.0.2");
        std::string request = RawClient::kRequest;
        request.insert(request.size() - 2, "Origin: http://elsewhere\r\n");
        foreign.SendRaw(request);
        std::vector<Frame> frames;
        ASSERT_TRUE(foreign.WaitClosed(*loop, frames));
    }
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(Connect());
    }
    ASSERT_TRUE(RunUntil(*loop, [&] { return disconnections.size() == 3; }));
    EXPECT_EQ(connections.size(), 3u);  // the foreign ones never opened
    EXPECT_EQ(log.Count("Refusing a WebSocket connection from 127.0.0.2:"), 1u);
    EXPECT_EQ(log.Count("silent since the previous ping"), 1u);
}

// Opens connections to `port` as fast as it can for `length`, holding at most a few hundred at once
// (the oldest reset to make room); `meanwhile` runs between connections. Returns how many it opened.
size_t FloodConnections(uint16_t port, std::chrono::milliseconds length, const std::function<void()>& meanwhile) {
    constexpr size_t kHeld = 256;
    std::vector<int> held;
    size_t opened = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            held.push_back(fd);
            ++opened;
        }
        if (held.size() > kHeld) {
            const linger reset{1, 0};
            setsockopt(held.front(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            close(held.front());
            held.erase(held.begin());
        }
        meanwhile();
    }
    for (int fd : held) {
        close(fd);
    }
    return opened;
}

// With a budget, sockets accepted in all (refused ones included) follow its accept rate whatever
// the rate of connections: past its burst the server stops reading its listener until an accept is
// due, and reads it again then (connections wait in the kernel's backlog meanwhile).
TEST_F(WebSocketServerTest, SocketsAcceptedInAllFollowTheBudgetsAcceptRate) {
    const StrangerBudget::Policy policy = test::AcceptCountingPolicy(20, 10);
    const auto accepted = test::AcceptedBy;

    // A client connecting as fast as it can for a second gets about the burst and a second's rate.
    {
        auto budget = std::make_shared<StrangerBudget>(policy);
        ServerOptions options;
        options.budget = budget;
        Serve(options);
        const auto start = std::chrono::steady_clock::now();
        const size_t opened = FloodConnections(server->Port(), 1000ms, [&] { loop->RunNoWait(); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double bound = policy.acceptBurst + policy.acceptsPerSecond * seconds + 1;
        EXPECT_GT(opened, 4 * static_cast<size_t>(bound)) << "the flood was too slow to tell";
        EXPECT_LE(static_cast<double>(accepted(*budget)), bound) << opened << " connections opened";
        EXPECT_GE(accepted(*budget), static_cast<uint64_t>(policy.acceptBurst));
        EXPECT_TRUE(connections.empty());
    }

    // Past its burst the server rests, then reads its listener again: every connection waiting in
    // the backlog is accepted in turn, and one that comes later too.
    {
        auto budget = std::make_shared<StrangerBudget>(policy);
        ServerOptions options;
        options.budget = budget;
        Serve(options);
        constexpr size_t kWaiting = 25;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < kWaiting; ++i) {
            clients.push_back(std::make_unique<RawClient>(server->Port()));
        }
        EXPECT_TRUE(RunUntil(*loop, [&] { return accepted(*budget) == kWaiting; }, test::Scaled(10s)))
            << accepted(*budget) << " of " << kWaiting << " accepted";
        for (const auto& client : clients) {
            EXPECT_TRUE(client->ClosedNow());
        }
        RawClient late(server->Port());
        EXPECT_TRUE(RunUntil(*loop, [&] { return accepted(*budget) == kWaiting + 1; }, test::Scaled(5s)));
        EXPECT_TRUE(RunUntil(*loop, [&] { return late.ClosedNow(); }, test::Scaled(5s)));
    }
}

}  // namespace
}  // namespace qel::base::websocket
