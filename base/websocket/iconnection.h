// One client connection of a WebSocket server, as the server's users see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel::base::websocket {

enum class Opcode { Text, Binary };

// Close status codes used by this layer (RFC 6455, 7.4.1).
namespace close_code {
constexpr uint16_t kNormal = 1000;
constexpr uint16_t kGoingAway = 1001;    // the server is stopping
constexpr uint16_t kAbnormal = 1006;     // the connection ended without a close frame
constexpr uint16_t kPolicy = 1008;       // the peer does not read what it is sent
constexpr uint16_t kMessageTooBig = 1009;
constexpr uint16_t kTryAgainLater = 1013;  // refused for room, or closed to make room for another peer
}  // namespace close_code

// A connection handed to the server's handlers. The object stays valid as long as someone holds it,
// also after the connection has ended: from the moment the disconnection handler has started, Send,
// Close and Terminate do nothing.
// All operations must be called on the loop thread.
class IConnection {
public:
    virtual ~IConnection() = default;

    // Unique among all connections of the process; never reused.
    virtual uint64_t Id() const = 0;
    // The peer's address (IPv4 dotted or IPv6 text) and port, for log lines.
    virtual const std::string& RemoteAddress() const = 0;
    virtual uint16_t RemotePort() const = 0;
    // True until the connection is closed, terminated or being dropped; the disconnection handler
    // never runs while it is true.
    virtual bool IsOpen() const = 0;

    // Queues one frame; frames go out in the order they were queued.
    virtual void Send(std::string_view payload, Opcode opcode) = 0;
    void Send(std::string_view payload) { Send(payload, Opcode::Text); }

    // Runs the disconnection handler (with `code` and `reason`) before returning, then sends a close
    // frame carrying them and ends the connection. Frames still queued are dropped. The reason is cut
    // to the 123 bytes a close frame can carry.
    virtual void Close(uint16_t code, std::string_view reason) = 0;
    void Close() { Close(close_code::kNormal, {}); }

    // Runs the disconnection handler (code 1006) before returning and drops the connection without a
    // close frame.
    virtual void Terminate() = 0;

    // The largest message this connection may send from now on: at most the server's own limit (a
    // larger value stands for that). A frame whose header announces more is refused as soon as it
    // arrives, and a message that grows past it is refused; either closes the connection with 1009.
    // Lowering it takes effect with the data that arrives next, a message in progress included.
    virtual void SetMessageLimit(size_t bytes) = 0;

    // Whether the server may close this connection (1013) to make room for a newcomer from a peer
    // address that holds fewer connections, when all are taken: true from the start. A page that
    // has logged in is marked false, so that it is never closed for one that has not.
    virtual void SetEvictable(bool evictable) = 0;

    // What the connection has proven, when it may be closed to make room (see base::FairPool, whose
    // levels these are): an address's first few proven connections weigh a fraction of one that has
    // proven nothing, and among addresses weighing as much the lowest standing gives way first.
    // Every connection starts as a newcomer (or proven, where the server holds its address proven).
    static constexpr int kStandingFailed = 0;    // a page that failed a log-in
    static constexpr int kStandingNewcomer = 1;  // proven nothing yet
    static constexpr int kStandingWaiting = 2;   // a first log-in waiting its turn
    static constexpr int kStandingProven = 3;    // served for a while, or its address proven lately
    virtual void SetStanding(int standing) { (void)standing; }

    // Takes in nothing more of what the peer sends for `duration` (it waits in the socket, and the
    // peer's sending stalls): for a peer that asks more than it may, so that what it sends costs
    // nothing while it waits. A longer pause already running is kept. Pings are not answered
    // meanwhile, so keep it well below the ping interval.
    virtual void PauseReceiving(std::chrono::milliseconds duration) = 0;

    // Whatever the server's user wants to keep with the connection.
    virtual void SetUserData(std::shared_ptr<void> data) = 0;
    virtual std::shared_ptr<void> UserData() const = 0;
};

}  // namespace qel::base::websocket
