// What the API's gate costs: the frame check alone (bytes a second of an app's calls and their
// answers), and a round trip of a small message through the gate next to the same round trip over
// a direct loopback connection (the added latency of the gate's two extra hops).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/api/api_gate.h"
#include "core/api/http2_frame_check.h"
#include "support/http2_frames.h"

namespace {

using namespace qel::test::h2;
using qel::core::api::ApiGate;

// Calls on streams 1, 3, 5... and the server's answers, as one byte stream each way.
void FrameCheck(benchmark::State& state) {
    std::string client;
    std::string server = Settings({{3, 8}});
    for (uint32_t n = 0; n < 1000; ++n) {
        client += Call(1 + 2 * n);
        server += Answer(1 + 2 * n);
    }
    constexpr size_t kChunk = ApiGate::kChunk;
    for (auto _ : state) {
        auto now = Check::Clock::now();
        Check check(now);
        check.FromClient(reinterpret_cast<const uint8_t*>(kPreface.data()), kPreface.size(), now);
        // Interleaved as on a connection: each chunk of requests, then the answers so far.
        for (size_t at = 0; at < client.size(); at += kChunk) {
            const size_t size = std::min(kChunk, client.size() - at);
            benchmark::DoNotOptimize(
                check.FromClient(reinterpret_cast<const uint8_t*>(client.data()) + at, size, now));
            const size_t answered = std::min(server.size(), (at + size) * server.size() / client.size());
            const size_t from = at * server.size() / client.size();
            check.FromServer(reinterpret_cast<const uint8_t*>(server.data()) + from, answered - from, now);
        }
        if (check.Broken()) {
            state.SkipWithError(check.Reason().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (client.size() + server.size())));
}
BENCHMARK(FrameCheck);

bool ReadExactly(int fd, char* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, data + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Sends back whatever comes, until the other side closes.
void Echo(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0 || send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            break;
        }
    }
    close(fd);
}

int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
}

// One message of a stream out and back: a DATA frame of 100 bytes, which the gate passes uncounted.
void RoundTrips(benchmark::State& state, int client) {
    const std::string opening = kPreface + Settings({}) + Frame(Check::kHeaders, Check::kFlagEndHeaders, 1, 50);
    send(client, opening.data(), opening.size(), MSG_NOSIGNAL);
    std::string back(opening.size(), '\0');
    ReadExactly(client, back.data(), back.size());
    const std::string message = Frame(Check::kData, 0, 1, 100);
    std::string answer(message.size(), '\0');
    for (auto _ : state) {
        send(client, message.data(), message.size(), MSG_NOSIGNAL);
        if (!ReadExactly(client, answer.data(), answer.size())) {
            state.SkipWithError("the connection closed");
            break;
        }
    }
}

void RoundTripDirect(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 4);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = Connect(ntohs(address.sin_port));
    std::thread server([listener] { Echo(accept(listener, nullptr, nullptr)); });
    RoundTrips(state, client);
    close(client);
    server.join();
    close(listener);
}
BENCHMARK(RoundTripDirect)->UseRealTime();

void RoundTripThroughTheGate(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable handed;
    int serverEnd = -1;
    ApiGate gate("bench", {}, [&](int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        serverEnd = fd;
        handed.notify_all();
    });
    gate.Listen("127.0.0.1", 0);
    gate.Start();
    const int client = Connect(gate.Port());
    {
        std::unique_lock<std::mutex> lock(mutex);
        handed.wait(lock, [&] { return serverEnd >= 0; });
    }
    std::thread server([fd = serverEnd] { Echo(fd); });
    RoundTrips(state, client);
    close(client);
    server.join();
    gate.Stop();
}
BENCHMARK(RoundTripThroughTheGate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
