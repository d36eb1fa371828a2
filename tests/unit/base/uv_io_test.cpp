// The event-loop layer's I/O handles: poll on a descriptor, TCP client, file-system events.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/uv/fs_event.h"
#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/tcp_client.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/temp_directory.h"

namespace qel::base::uv {
namespace {

using test::RunUntil;

// Closes the descriptors it collects; declared before the loop so that the handles watching
// them are closed first.
struct Descriptors {
    // Negative entries are skipped because Add also stores the -1 of a failed socket or accept
    // call.
    ~Descriptors() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Hands the descriptor back so that a call can be wrapped in place and checked afterwards.
    // From here on this object owns it: a second close elsewhere could hit an unrelated descriptor
    // that was given the same number.
    int Add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    std::vector<int> fds;
};

// A loopback TCP socket bound to a free port; listening or not.
int LoopbackSocket(bool listening, uint16_t& port) {
    // Returns -1 on failure and then leaves port as it was; callers assert on the result before
    // they use either.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0 from the zeroed struct, which asks the kernel to pick a free one, so tests
    // running side by side do not collide.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        return -1;
    }
    // The length goes in as the room available and comes out as the size used; the call replaces
    // the 0 in the address with the port really bound.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The kernel answers in network byte order, while the tests pass the port on to Connect as a
    // plain number.
    port = ntohs(address.sin_port);
    return fd;
}

// Gives each test a loop of its own. Members are destroyed in reverse order, so the loop goes
// before the descriptors its handles watch.
class UvIoTest : public ::testing::Test {
protected:
    // Runs when the test body's locals are already gone, so it also closes handles that were still
    // running when their pointers were dropped. A result other than 0 means that the loop could
    // not be closed.
    void TearDown() override { EXPECT_EQ(loop->CloseAll(), 0); }

    Descriptors fds;
    std::shared_ptr<Loop> loop = Loop::Create();
};

TEST_F(UvIoTest, PollReportsReadableThenRestartsWithTheWritableMask) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fds.Add(pair[0]);
    fds.Add(pair[1]);

    std::vector<int> events;
    auto poll = loop->Resource<Poll>(pair[0]);
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(poll->Fd(), pair[0]);
    poll->OnPoll([&](int mask) {
        events.push_back(mask);
        // The byte is never read, and a poll handle reports a state rather than a change, so
        // without this stop the callback would come again in each iteration and Run would not
        // return.
        poll->Stop();
    });
    ASSERT_EQ(poll->Start(Poll::Readable), 0);
    // One pass that does not block; Run would wait here for ever, as nothing has been written yet.
    loop->RunNoWait();
    EXPECT_TRUE(events.empty());  // nothing to read yet

    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    loop->Run();  // ends once the callback stopped the handle
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Poll::Readable);

    // The byte is still unread: with only the writable mask, readability is not reported.
    ASSERT_EQ(poll->Start(Poll::Readable), 0);
    // A second Start without a Stop replaces the mask instead of adding to it; were the two
    // combined, the event below would carry the readable bit as well.
    ASSERT_EQ(poll->Start(Poll::Writable), 0);
    loop->Run();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], Poll::Writable);
    EXPECT_FALSE(poll->Active());
}

TEST_F(UvIoTest, PollReportsDescriptorErrorsWithLibuvText) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Just the write end is collected, since the read end is closed by hand on the next line.
    fds.Add(pipeFds[1]);
    ::close(pipeFds[0]);  // a pipe without reader is in error for its writer

    int errors = 0;
    int status = 0;
    std::string text;
    auto poll = loop->Resource<Poll>(pipeFds[1]);
    ASSERT_NE(poll, nullptr);
    poll->OnPoll([&](int) { ADD_FAILURE() << "no event expected"; });
    poll->OnError([&](int code, const std::string& message) {
        ++errors;
        status = code;
        text = message;
    });
    ASSERT_EQ(poll->Start(Poll::Writable), 0);
    loop->Run();  // libuv stops the handle on the error, so the loop ends
    EXPECT_EQ(errors, 1);
    // The descriptor is open and valid; UV_EBADF is how libuv reports an error condition on a
    // polled descriptor.
    EXPECT_EQ(status, UV_EBADF);
    EXPECT_EQ(text, uv_strerror(UV_EBADF));
    EXPECT_FALSE(poll->Active());
}

TEST_F(UvIoTest, PollRefusesUnknownFlagsAndBadDescriptors) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fds.Add(pair[0]);
    fds.Add(pair[1]);
    auto poll = loop->Resource<Poll>(pair[0]);
    ASSERT_NE(poll, nullptr);
    // libuv's poll flags are 1, 2, 4 and 8, so 16 and 32 are unknown bits. One unknown bit refuses
    // the whole mask, even beside a known flag, and the handle stays inactive.
    EXPECT_EQ(poll->Start(16), UV_EINVAL);
    EXPECT_EQ(poll->Start(Poll::Readable | 32), UV_EINVAL);
    EXPECT_FALSE(poll->Active());
    ASSERT_EQ(poll->Start(Poll::Readable | Poll::Disconnect | Poll::Prioritized), 0);
    EXPECT_TRUE(poll->Active());
    ASSERT_EQ(poll->Start(0), 0);  // an empty mask stops
    EXPECT_FALSE(poll->Active());

    test::LogCapture log;
    // Duplicating and closing yields a number that was valid a moment ago and is no longer open.
    // Nothing may open a descriptor before the Resource call, or the number would be in use again.
    int closedFd = ::dup(pair[1]);
    ::close(closedFd);
    // A handle that cannot be initialised comes back as a null pointer with one logged error, not
    // as an exception, so callers have to check the pointer.
    EXPECT_EQ(loop->Resource<Poll>(closedFd), nullptr);
    EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{std::string("Cannot initialise a libuv poll handle: ") +
                                                                uv_strerror(UV_EBADF)}));
}

TEST_F(UvIoTest, TcpClientExchangesDataAndSeesThePeerClose) {
    uint16_t port = 0;
    int listener = fds.Add(LoopbackSocket(true, port));
    ASSERT_GE(listener, 0);

    // The peer: accepts, reads the request, answers and closes its side, all on the loop.
    std::string serverReceived;
    // Declared outside the callbacks because they capture by reference and run later, from inside
    // the loop.
    int server = -1;
    std::shared_ptr<Poll> serverPoll;
    auto acceptPoll = loop->Resource<Poll>(listener);
    acceptPoll->OnPoll([&](int) {
        server = fds.Add(::accept(listener, nullptr, nullptr));
        // One connection is enough; an accept poll left open would keep the loop alive. The
        // listening socket itself stays open until the fixture closes it.
        acceptPoll->Close();
        serverPoll = loop->Resource<Poll>(server);
        serverPoll->OnPoll([&](int) {
            char buffer[64];
            ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n > 0) {
                serverReceived.append(buffer, static_cast<size_t>(n));
            }
            // TCP keeps no message borders: "hel" and "lo" may arrive in one read or in two, so
            // the answer waits for the full text. Shutting down the sending side afterwards is
            // what the client sees as the end.
            if (serverReceived == "hello") {
                ::send(server, "world", 5, 0);
                ::shutdown(server, SHUT_WR);
                serverPoll->Stop();
            }
        });
        serverPoll->Start(Poll::Readable);
    });
    ASSERT_EQ(acceptPoll->Start(Poll::Readable), 0);

    std::vector<std::string> steps;
    std::string clientReceived;
    int closed = 0;
    auto client = loop->Resource<TcpClient>();
    TcpClient* raw = client.get();  // the test drops its pointer below
    // Captures the raw pointer, because a shared pointer held by the client's own callback would
    // keep the client alive for ever and the weak pointer below would never expire.
    client->OnConnect([&, raw] {
        steps.push_back("connect");
        EXPECT_EQ(raw->Write("hel"), 0);
        EXPECT_EQ(raw->Write("lo"), 0);
    });
    client->OnData([&](const char* data, size_t length) { clientReceived.append(data, length); });
    client->OnEnd([&, raw] {
        steps.push_back("end");
        // The peer's end closes one direction; this call closes the handle and so leads to
        // OnClose, for which the loop run below waits.
        raw->Close();
    });
    client->OnError([&](int, const std::string& text) { steps.push_back("error " + text); });
    client->OnClose([&] { ++closed; });
    ASSERT_EQ(client->Connect("127.0.0.1", port), 0);
    std::weak_ptr<TcpClient> weak = client;
    client.reset();  // the layer keeps a connected client until it is closed

    ASSERT_TRUE(RunUntil(*loop, [&] { return closed == 1; }));
    EXPECT_EQ(serverReceived, "hello");
    EXPECT_EQ(clientReceived, "world");
    // Exactly these two steps: an error reported after the orderly end would show up here as a
    // third.
    EXPECT_EQ(steps, (std::vector<std::string>{"connect", "end"}));
    EXPECT_TRUE(weak.expired());
}

TEST_F(UvIoTest, TcpClientWritesQueuedWhileConnectingAndShutsDown) {
    uint16_t port = 0;
    int listener = fds.Add(LoopbackSocket(true, port));
    ASSERT_GE(listener, 0);

    bool ended = false;
    auto client = loop->Resource<TcpClient>();
    client->OnEnd([&] { ended = true; });
    client->OnError([&](int, const std::string& text) { ADD_FAILURE() << text; });
    ASSERT_EQ(client->Connect("127.0.0.1", port), 0);
    // The loop has not run yet, so the connection is not reported as made. The text must be
    // queued, and the shutdown must wait behind it, or "early" would be lost.
    EXPECT_EQ(client->Write("early"), 0);
    client->Shutdown();

    int server = fds.Add(::accept(listener, nullptr, nullptr));  // the kernel completed the handshake
    ASSERT_GE(server, 0);
    std::string received;
    auto serverPoll = loop->Resource<Poll>(server);
    bool peerDone = false;
    serverPoll->OnPoll([&](int) {
        char buffer[64];
        ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        } else {
            peerDone = true;  // the client's shutdown arrived
            // End of stream keeps a descriptor readable, so the poll would fire again and again.
            // Shutting down the server's side next gives the client its OnEnd.
            serverPoll->Stop();
            ::shutdown(server, SHUT_WR);
        }
    });
    serverPoll->Start(Poll::Readable);
    ASSERT_TRUE(RunUntil(*loop, [&] { return peerDone && ended; }));
    EXPECT_EQ(received, "early");
}

TEST_F(UvIoTest, TcpClientReportsARefusedConnection) {
    uint16_t port = 0;
    int bound = fds.Add(LoopbackSocket(false, port));  // holds the port, but does not listen
    ASSERT_GE(bound, 0);

    std::vector<std::pair<int, std::string>> errors;
    bool connected = false;
    auto client = loop->Resource<TcpClient>();
    client->OnConnect([&] { connected = true; });
    client->OnError([&](int status, const std::string& text) {
        errors.emplace_back(status, text);
        // Closes the client from inside its own callback; the local pointer is still there because
        // the loop is run within this scope.
        client->Close();
    });
    ASSERT_EQ(client->Connect("127.0.0.1", port), 0);
    ASSERT_TRUE(RunUntil(*loop, [&] { return !errors.empty(); }));
    EXPECT_FALSE(connected);
    // The whole list is compared, so a second report of the same failure would be caught too.
    EXPECT_EQ(errors, (std::vector<std::pair<int, std::string>>{{UV_ECONNREFUSED, "connection refused"}}));
}

TEST_F(UvIoTest, TcpClientRefusesBadAddressesAndUseBeforeConnect) {
    auto client = loop->Resource<TcpClient>();
    // Connect takes numeric addresses and looks up no names, so "localhost" is refused like the
    // malformed ones: 256 does not fit a byte, g is no hex digit, and "1.2.3" lacks a part.
    for (const char* address : {"", "localhost", "127.0.0.256", "::g", "1.2.3"}) {
        EXPECT_EQ(client->Connect(address, 80), UV_EINVAL) << address;
    }
    EXPECT_NE(client->Write("data"), 0);
    client->Shutdown();  // nothing to shut down; no callback either
    client->Close();
    // The address is valid this time; the refusal comes from the closed handle, and the code alone
    // does not tell the two cases apart.
    EXPECT_EQ(client->Connect("127.0.0.1", 80), UV_EINVAL);
    EXPECT_EQ(client->Write("data"), UV_EINVAL);
}

TEST_F(UvIoTest, ClosingAConnectingClientCancelsQuietly) {
    uint16_t port = 0;
    int listener = fds.Add(LoopbackSocket(true, port));
    ASSERT_GE(listener, 0);
    int callbacks = 0;
    {
        auto client = loop->Resource<TcpClient>();
        client->OnConnect([&] { ++callbacks; });
        client->OnError([&](int, const std::string&) { ++callbacks; });
        ASSERT_EQ(client->Connect("127.0.0.1", port), 0);
        ASSERT_EQ(client->Write("pending"), 0);
        // The connect and the write are both still pending. libuv ends such requests with a
        // cancelled status, which must not reach OnConnect or OnError.
        client->Close();
    }
    loop->Run();
    EXPECT_EQ(callbacks, 0);
}

TEST_F(UvIoTest, TcpClientCloseResetAbortsTheConnection) {
    uint16_t port = 0;
    int listener = fds.Add(LoopbackSocket(true, port));
    ASSERT_GE(listener, 0);
    bool connected = false;
    int closed = 0;
    auto client = loop->Resource<TcpClient>();
    // Accepted before there is a connection, so the option can be set ahead of Connect.
    EXPECT_EQ(client->KeepAlive(true, 0), 0);
    client->OnConnect([&] { connected = true; });
    client->OnClose([&] { ++closed; });
    ASSERT_EQ(client->Connect("127.0.0.1", port), 0);
    ASSERT_TRUE(RunUntil(*loop, [&] { return connected; }));
    int server = fds.Add(::accept(listener, nullptr, nullptr));
    ASSERT_GE(server, 0);

    client->CloseReset();
    ASSERT_TRUE(RunUntil(*loop, [&] { return closed == 1; }));
    char buffer[8];
    // After an ordinary close the peer would read 0, the end of the stream; a reset makes the read
    // fail instead, which is how the two are told apart.
    EXPECT_EQ(::recv(server, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);

    // A client that never connected has nothing to reset and closes the ordinary way.
    auto unused = loop->Resource<TcpClient>();
    unused->OnClose([&] { ++closed; });
    unused->CloseReset();
    ASSERT_TRUE(RunUntil(*loop, [&] { return closed == 2; }));
}

TEST_F(UvIoTest, FsEventReportsChangesInAWatchedDirectory) {
    test::TempDirectory directory;
    std::vector<std::string> names;
    int eventsSeen = 0;
    auto watch = loop->Resource<FsEvent>();
    watch->OnEvent([&](const std::string& fileName, int events) {
        names.push_back(fileName);
        // One write may arrive as several events, such as the file's creation and then its change,
        // so the flags are gathered over all of them.
        eventsSeen |= events;
    });
    watch->OnError([&](int, const std::string& text) { ADD_FAILURE() << text; });
    ASSERT_EQ(watch->Start(directory.Path()), 0);
    EXPECT_TRUE(watch->Active());

    test::TempDirectory::Write(directory.File("update.bin"), "data");
    ASSERT_TRUE(RunUntil(*loop, [&] { return !names.empty(); }));
    // The name is relative to the watched directory, not a full path.
    EXPECT_EQ(names.front(), "update.bin");
    EXPECT_NE(eventsSeen & (FsEvent::Rename | FsEvent::Change), 0);

    EXPECT_EQ(watch->Stop(), 0);
    EXPECT_FALSE(watch->Active());
    // Drops the names from the first write, so that anything found at the end must have come after
    // the stop.
    names.clear();
    test::TempDirectory::Write(directory.File("other.bin"), "data");
    loop->Run();  // a stopped watch keeps nothing alive and reports nothing
    EXPECT_TRUE(names.empty());
}

TEST_F(UvIoTest, FsEventOnAMissingPathFailsToStart) {
    test::TempDirectory directory;
    auto watch = loop->Resource<FsEvent>();
    // A missing path is reported by the return value at once and not later through OnError.
    EXPECT_EQ(watch->Start(directory.File("missing")), UV_ENOENT);
    EXPECT_FALSE(watch->Active());
}

}  // namespace
}  // namespace qel::base::uv
