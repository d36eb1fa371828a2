// The web clients' server as the core drives it: listening, running the loop, failing to listen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "core/ws/websocket.h"
#include "support/log_capture.h"

namespace qel::test {
namespace {

// A TCP port held by a plain listening socket on every interface.
class TakenPort {
public:
    TakenPort() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(address);
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(_fd, 1) != 0 || getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot take a port";
            return;
        }
        _port = ntohs(address.sin_port);
    }
    ~TakenPort() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    uint16_t Port() const { return _port; }

private:
    int _fd = -1;
    uint16_t _port = 0;
};

TEST(CoreWebsocketTest, StartFailsAtOnceWhenThePortIsTaken) {
    TakenPort taken;
    LogCapture log;
    auto loop = base::uv::Loop::Create();
    core::ws::Websocket websocket(loop, taken.Port());

    EXPECT_FALSE(websocket.Start());
    EXPECT_EQ(log.Count("Websocket server failed to start. Is QEL already running? Aborting...", "ERROR"), 1U);
    EXPECT_FALSE(log.Contains("Websocket server started."));
}

TEST(CoreWebsocketTest, StartRunsTheLoopUntilItIsStopped) {
    LogCapture log;
    auto loop = base::uv::Loop::Create();
    auto websocket = std::make_shared<core::ws::Websocket>(loop, 0);
    uint16_t port = 0;
    auto stopper = loop->Resource<base::uv::Timer>();
    stopper->OnTimer([&] {
        port = websocket->Port();
        websocket->Stop();
        loop->Stop();
    });
    stopper->Start(std::chrono::milliseconds{20});

    EXPECT_TRUE(websocket->Start());
    EXPECT_NE(port, 0);
    EXPECT_EQ(websocket->GetRxCount(), 0U);
    EXPECT_EQ(websocket->GetTxCount(), 0U);
    EXPECT_EQ(websocket->GetSubscriberCount(), 0U);
    EXPECT_EQ(log.Count("Websocket server started.", "INFO"), 1U);
    EXPECT_EQ(log.Count("Websocket server stopped", "INFO"), 1U);
    stopper->Close();
    websocket.reset();
}

}  // namespace
}  // namespace qel::test
