// The supervisor's connection to qel's internal API: made ahead of the calls and made again when
// qel drops it, and a call that finds it not yet made waits for it before its own 1 s begin. qel
// is played by an in-process gRPC server behind a relay that the tests make slow to connect, late
// to listen, or drop its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "ProtocolSupervisor.grpc.pb.h"
#include "supervisor/qel/i_qel_internal_api_client.h"
#include "support/fake_qel_internal_api.h"
#include "support/loop_runner.h"
#include "support/time_scale.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

namespace api = ::protocol::qel::api::internal;
using nlohmann::json;
using std::chrono::milliseconds;
using ::qel::test::FakeQelInternalApi;
using ::qel::test::Scaled;

int Listener(bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd, 16), 0);
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP relay on a loopback port in front of qel's port. It can open its port only after a while
// (qel not yet started: connections are refused until then), pass a new connection's bytes on
// only after a while (qel slow to answer the connection: the TCP connection is made at once, the
// HTTP/2 greeting comes late) and drop its connections (qel closing them).
class Relay {
public:
    struct Options {
        milliseconds listenAfter{0};
        milliseconds holdEachConnection{0};
    };

    Relay(int targetPort, Options options)
        : _target(targetPort), _options(options), _listener(Listener(options.listenAfter.count() == 0)) {
        _port = PortOf(_listener);
        _listening = options.listenAfter.count() == 0;
        _thread = std::thread([this] { _Run(); });
    }
    ~Relay() {
        _stop = true;
        _thread.join();
        for (int fd : _sockets) {
            ::close(fd);
        }
        ::close(_listener);
    }

    int Port() const { return _port; }
    std::string Target() const { return "127.0.0.1:" + std::to_string(_port); }
    int Accepted() const { return _accepted; }
    // Whether its port is open yet.
    bool Listening() const { return _listening; }
    // Connections whose bytes are passed on.
    int Relaying() const { return _relaying; }
    // Closes every connection, as a server that ends them.
    void DropAll() { _drop = true; }

private:
    struct Pair {
        int page;
        int qel;
        std::chrono::steady_clock::time_point open;
    };

    void _Run() {
        const auto start = std::chrono::steady_clock::now();
        bool listening = _options.listenAfter.count() == 0;
        std::vector<Pair> pairs;
        while (!_stop) {
            const auto now = std::chrono::steady_clock::now();
            if (!listening && now - start >= _options.listenAfter) {
                listening = ::listen(_listener, 16) == 0;
                _listening = listening;
            }
            if (_drop.exchange(false)) {
                for (const Pair& pair : pairs) {
                    ::shutdown(pair.page, SHUT_RDWR);
                    if (pair.qel >= 0) {
                        ::shutdown(pair.qel, SHUT_RDWR);
                    }
                }
                pairs.clear();
            }
            std::vector<pollfd> polled;
            if (listening) {
                polled.push_back({_listener, POLLIN, 0});
            }
            for (Pair& pair : pairs) {
                if (pair.qel < 0 && now >= pair.open) {
                    pair.qel = ConnectTo(_target);
                    if (pair.qel >= 0) {
                        _Keep(pair.qel);
                        ++_relaying;
                    }
                }
                if (pair.qel >= 0) {
                    polled.push_back({pair.page, POLLIN, 0});
                    polled.push_back({pair.qel, POLLIN, 0});
                }
            }
            ::poll(polled.data(), polled.size(), 5);
            for (const pollfd& entry : polled) {
                if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                if (entry.fd == _listener) {
                    const int page = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (page >= 0) {
                        _Keep(page);
                        ++_accepted;
                        pairs.push_back({page, -1, std::chrono::steady_clock::now() + _options.holdEachConnection});
                    }
                    continue;
                }
                for (auto pair = pairs.begin(); pair != pairs.end(); ++pair) {
                    if (entry.fd != pair->page && entry.fd != pair->qel) {
                        continue;
                    }
                    if (!_Pass(entry.fd, entry.fd == pair->page ? pair->qel : pair->page)) {
                        // One side has gone: so does the other.
                        ::shutdown(pair->page, SHUT_RDWR);
                        ::shutdown(pair->qel, SHUT_RDWR);
                        pairs.erase(pair);
                    }
                    break;
                }
            }
        }
    }

    static bool _Pass(int from, int to) {
        char buffer[16384];
        const ssize_t got = ::read(from, buffer, sizeof(buffer));
        if (got <= 0) {
            return false;
        }
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t wrote = ::write(to, buffer + sent, static_cast<size_t>(got - sent));
            if (wrote <= 0) {
                return false;
            }
            sent += wrote;
        }
        return true;
    }

    // Closed when the relay ends, so that no descriptor number is reused while the thread runs.
    void _Keep(int fd) {
        if (fd >= 0) {
            std::lock_guard<std::mutex> lock(_mutex);
            _sockets.push_back(fd);
        }
    }

    int _target;
    Options _options;
    int _listener;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _drop{false};
    std::atomic<bool> _listening{false};
    std::atomic<int> _accepted{0};
    std::atomic<int> _relaying{0};
    std::mutex _mutex;
    std::vector<int> _sockets;
    std::thread _thread;
};

struct LateConnection {
    const char* name;
    Relay::Options relay;
};

void PrintTo(const LateConnection& late, std::ostream* out) {
    *out << late.name;
}

// Both are longer than a unary call's 1 s when the connection is made within the call.
const LateConnection kLateConnections[] = {
    {"QelSlowToAnswerTheConnection", {milliseconds{0}, milliseconds{1500}}},
    {"QelListeningOnlyAfterTheCall", {milliseconds{300}, milliseconds{0}}},
};

class InternalApiFirstCall : public ::testing::TestWithParam<LateConnection> {
protected:
    ::qel::test::LogCapture _log;
    FakeQelInternalApi _qel;
};

// The client's channel is not connected when the first call is made: the call waits for the
// connection and then has its whole second.
TEST_P(InternalApiFirstCall, WaitsForTheConnectionThenCallsWithItsOwnSecond) {
    Relay relay(_qel.Port(), GetParam().relay);
    // The wait for the connection is bounded well beyond the relay's delays; the delays themselves
    // only have to exceed the call's 1 s.
    const int32_t connectTimeoutMs = static_cast<int32_t>(Scaled(milliseconds{1500}).count()) + 5000;
    qel::QelInternalApiClient client(5000, 15000,
                                     grpc::CreateChannel(relay.Target(), grpc::InsecureChannelCredentials()),
                                     relay.Port(), connectTimeoutMs);
    client.SetUnitId(70000, 7, 12);

    EXPECT_TRUE(_log.Contains("SetUnitId: gRPC call ok", "DEBUG"));
    EXPECT_FALSE(_log.Contains("gRPC fail"));
    const auto units = _qel.Requests<api::Unit>("SetUnitId");
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].unitid(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Late, InternalApiFirstCall, ::testing::ValuesIn(kLateConnections),
                         [](const ::testing::TestParamInfo<LateConnection>& info) { return info.param.name; });

// qel starts listening long after the supervisor: the channel's pause between attempts has grown
// meanwhile (gRPC's own, 1 s growing by 1.6 each failure; or one fixed far beyond the call's wait).
// A call made once qel listens connects within its wait, not at the channel's next attempt.
TEST(InternalApiQelLate, CallOnceQelListensConnectsWithinItsWaitWhateverTheChannelsPause) {
    struct Case {
        const char* name;
        milliseconds listenAfter;
        int fixedBackoffMs;  // 0: gRPC's own
    };
    const Case cases[] = {
        {"qel listening 12 s after the supervisor started", milliseconds{12000}, 0},
        {"a pause of 60 s after the first refused attempt", milliseconds{3000}, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::qel::test::LogCapture log;
        FakeQelInternalApi qel;
        Relay relay(qel.Port(), {c.listenAfter, milliseconds{0}});
        grpc::ChannelArguments arguments;
        if (c.fixedBackoffMs != 0) {
            arguments.SetInt("grpc.testing.fixed_reconnect_backoff_ms", c.fixedBackoffMs);
        }
        // The supervisor's wait for the connection.
        const auto wait = Scaled(milliseconds{qel::QelInternalApiClient::kConnectTimeoutMs});
        qel::QelInternalApiClient client(
            5000, 15000,
            grpc::CreateCustomChannel(relay.Target(), grpc::InsecureChannelCredentials(), arguments),
            relay.Port(), static_cast<int32_t>(wait.count()));
        // As the supervisor at its start: connecting from now on, refused until qel listens.
        client.KeepConnected();
        const auto start = std::chrono::steady_clock::now();
        while (!relay.Listening()) {
            std::this_thread::sleep_for(milliseconds{10});
        }
        ASSERT_GE(std::chrono::steady_clock::now() - start, c.listenAfter - milliseconds{100});
        ASSERT_EQ(relay.Accepted(), 0);
        client.SetUnitId(70000, 7, 12);
        EXPECT_TRUE(log.Contains("SetUnitId: gRPC call ok", "DEBUG"));
        EXPECT_FALSE(log.Contains("gRPC fail"));
        EXPECT_EQ(qel.Requests<api::Unit>("SetUnitId").size(), 1u);
    }
}

TEST(InternalApiWithoutQel, CallFailsWithOneErrorLineAfterTheConnectionWait) {
    ::qel::test::LogCapture log;
    const int closed = Listener(false);  // bound, never listening: every connection is refused
    qel::QelInternalApiClient client(5000, 15000,
                                     grpc::CreateChannel("127.0.0.1:" + std::to_string(PortOf(closed)),
                                                         grpc::InsecureChannelCredentials()),
                                     PortOf(closed), 200);
    client.SetLogLevel(api::LOG_LEVEL_ONE);
    ::close(closed);
    EXPECT_EQ(log.Count("SetLogLevel: gRPC fail with error:14: ", "ERROR"), 1u);
}

// qel's internal API with the log level, which the shared fake does not serve.
class LogLevelQel final : public api::QelInternalApi::Service {
public:
    LogLevelQel() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
        builder.RegisterService(this);
        _server = builder.BuildAndStart();
    }
    ~LogLevelQel() override { _server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

    grpc::Status SetQelLogLevel(grpc::ServerContext*, const api::LogLevel* request, google::protobuf::Empty*) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _levels.push_back(request->logleveltype());
        return grpc::Status::OK;
    }

    std::vector<int> Levels() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _levels;
    }
    int Port() const { return _port; }

private:
    mutable std::mutex _mutex;
    std::vector<int> _levels;
    int _port = 0;
    std::unique_ptr<grpc::Server> _server;
};

// The Supervisor of the fixture, talking to qel through a relay whose connections are answered
// only after a hold longer than a unary call.
class SupervisorConnectionTest : public SupervisorFixture {
protected:
    static constexpr milliseconds kHold{1200};

    SupervisorConnectionTest() { UseQel(_relay.Target()); }

    // Until the relay passes `count` connections on and the last has had a moment to greet.
    bool Connected(int count) {
        const bool relaying = ::qel::test::RunUntil(*_loop, [&] { return _relay.Relaying() >= count; });
        ::qel::test::RunUntil(*_loop, [] { return false; }, milliseconds{200});
        return relaying;
    }

    LogLevelQel _qel;
    Relay _relay{_qel.Port(), {milliseconds{0}, kHold}};
};

TEST_F(SupervisorConnectionTest, ConnectsAtStartSoTheFirstLogLevelChangeIsReportedDone) {
    // No call has been made: the connection is made because the supervisor started.
    ASSERT_TRUE(Connected(1));
    Page page = Connect();
    Take(page);
    Send(page, {{"messagetype", 0x74}, {"logLevel", 1}});
    EXPECT_EQ(Take(page), std::vector<json>{json::parse(R"({"messageType":115,"type":2})")});
    EXPECT_EQ(_qel.Levels(), std::vector<int>{api::LOG_LEVEL_ONE});
    EXPECT_TRUE(_log.Contains("SetLogLevel: gRPC call ok", "DEBUG"));
    EXPECT_FALSE(_log.Contains("gRPC fail"));
}

TEST_F(SupervisorConnectionTest, ConnectsAgainWhenQelDropsTheConnection) {
    ASSERT_TRUE(Connected(1));
    _relay.DropAll();
    // Within the supervisor's one-second check, without any call.
    ASSERT_TRUE(Connected(2));
    Page page = Connect();
    Take(page);
    Send(page, {{"messagetype", 0x74}, {"logLevel", 2}});
    EXPECT_EQ(Take(page), std::vector<json>{json::parse(R"({"messageType":115,"type":4})")});
    EXPECT_EQ(_qel.Levels(), std::vector<int>{api::LOG_LEVEL_TWO});
    EXPECT_FALSE(_log.Contains("gRPC fail"));
}

}  // namespace
}  // namespace qel::supervisor
