// A per-client send filter: whether one subscriber wants one outgoing web message.
#pragma once

namespace qel::core::ws {

class WsBaseMessage;
struct Subscriber;

class IMessageFilterRule {
public:
    virtual ~IMessageFilterRule() = default;

    // False also when the message is not of the class the rule is made for.
    virtual bool IsAllowed(const WsBaseMessage& message, const Subscriber& subscriber) const = 0;
};

}  // namespace qel::core::ws
