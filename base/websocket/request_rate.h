// How often the pages of one peer address together may have a server work for them: a frame past
// the address's rate (base::KeyedRate) is dropped, a line says so at most once every 10 s counting
// the others, and the connection that sent it is not read for a while, so that what it sends
// meanwhile waits in its socket and costs the server nothing. No timer runs while nobody sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/keyed_rate.h"
#include "base/log_throttle.h"
#include "base/websocket/iconnection.h"

namespace qel::base::websocket {

class RequestRate {
public:
    using Clock = KeyedRate::Clock;

    struct Policy {
        double perSecond;
        double burst;
        size_t addressesKept;
        // How long a connection whose frame was dropped is not read.
        std::chrono::milliseconds pause;
    };

    // `what` names the frames in the log line ("Page requests").
    RequestRate(std::string what, const Policy& policy);

    // Takes a token of the connection's address at `now`: true when the frame may be served;
    // otherwise the frame is to be dropped, and the connection has been paused.
    bool Admit(IConnection& connection, Clock::time_point now = Clock::now());

private:
    const std::string _what;
    const Policy _policy;
    KeyedRate _rate;
    LogThrottle _dropped{std::chrono::seconds{10}};
};

}  // namespace qel::base::websocket
