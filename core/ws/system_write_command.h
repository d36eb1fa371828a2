// SystemWrite (0x32): a page writes one setting (marked as overriding the networked display's value
// when the page says so) or reverts it to the networked display's value. A page's write is never
// marked as external.
#pragma once

#include <chrono>
#include <memory>

#include "base/base_message_command.h"
#include "base/log_throttle.h"
#include "core/ws/system_write.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core {
class ISettings;
}  // namespace qel::core

namespace qel::core::ws {

class SystemWriteCommand : public base::BaseMessageCommand<SystemWrite, WsRawMessage> {
public:
    explicit SystemWriteCommand(std::weak_ptr<ISettings> settings);

    void Execute(const WsRawMessage& raw) override;

private:
    // Pages may cause it at will: one line per 10 s at most, counting the others.
    base::LogThrottle _failedLines{std::chrono::seconds{10}};
    std::weak_ptr<ISettings> _settings;
};

}  // namespace qel::core::ws
