#include "base/websocket/request_rate.h"

#include <easylogging++.h>

#include <utility>

namespace qel::base::websocket {

RequestRate::RequestRate(std::string what, const Policy& policy)
    : _what(std::move(what)), _policy(policy), _rate(policy.perSecond, policy.burst, policy.addressesKept) {}

bool RequestRate::Admit(IConnection& connection, Clock::time_point now) {
    if (_rate.Take(connection.RemoteAddress(), now)) {
        return true;
    }
    if (const size_t dropped = _dropped.Add()) {
        LOG(WARNING) << _what << " from " << connection.RemoteAddress() << " come faster than " << _policy.perSecond
                     << " a second; " << dropped << " dropped since the last such line";
    }
    connection.PauseReceiving(_policy.pause);
    return false;
}

}  // namespace qel::base::websocket
