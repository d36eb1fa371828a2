#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// A tick of the core's one-second timer.
class TimerEventMessage : public IQelCoreMessage {
public:
    static constexpr uint8_t kEverySecond = 10;
    static constexpr uint8_t kEveryFifthSecond = 20;
    static constexpr uint8_t kEveryMinute = 30;

    TimerEventMessage() = default;
    TimerEventMessage(const TimerEventMessage&) = default;
    TimerEventMessage(TimerEventMessage&&) = default;
    TimerEventMessage& operator=(const TimerEventMessage&) = default;
    TimerEventMessage& operator=(TimerEventMessage&&) = default;
    ~TimerEventMessage() override;

    uint8_t periodTag = 0;  // kEverySecond, kEveryFifthSecond or kEveryMinute
};

}  // namespace qel::base::gateway::messages
