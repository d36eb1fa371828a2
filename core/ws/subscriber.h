// One connected page of the graphics package: its client id, its connection, what it subscribed to
// and when it last acknowledged a heartbeat. The server keeps one per connection; the web commands
// update the subscriptions and the acknowledgement time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/websocket/iconnection.h"

namespace qel::core::ws {

struct Subscriber {
    Subscriber(std::string id, std::shared_ptr<base::websocket::IConnection> connection,
               std::chrono::steady_clock::time_point connected)
        : clientId(std::move(id)), socket(std::move(connection)), lastAck(connected) {}

    // Decimal text of the server's client counter; unique while the daemon runs.
    std::string clientId;
    // The connection; received frames find their subscriber by comparing it with their client.
    std::shared_ptr<base::websocket::IConnection> socket;
    // Channels of the last subscription request of type 0 (replaced as a whole by each request).
    std::unordered_set<uint16_t> mfdChannelIds;
    // NMEA data items of the last subscription request of type 1 (replaced as a whole).
    std::unordered_set<uint16_t> nmeaDataItemIds;
    // Set by subscription requests of type 2, 3 and 4; stay set until the client leaves.
    bool channelInfoSubscribed = false;
    bool thirdSubscribed = false;
    bool fourthSubscribed = false;
    // Steady clock: the connection time, then the time of the last Acknowledgement.
    std::chrono::steady_clock::time_point lastAck;
    // Set by the heartbeat check when the client is to be closed.
    bool close = false;
};

}  // namespace qel::core::ws
