// A page sends a module's master role to it (0x93): a one-packet net list transferred like a
// configuration file's, while the supervisor is not busy. A module not marked as engaged is not
// a master, and the transfer ends at once.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "supervisor/arvelo_configuration_manager.h"
#include "supervisor/ws/ws_messages.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

class ConfigurationUnsetMasterCommand : public base::BaseMessageCommand<ConfigurationUnsetMasterMessage, WsRawMessage> {
public:
    explicit ConfigurationUnsetMasterCommand(std::weak_ptr<ArveloConfigurationManager> manager)
        : _manager(std::move(manager)) {}

    void Execute(const WsRawMessage& raw) override {
        const std::unique_ptr<ConfigurationUnsetMasterMessage> message = GetMessage(raw);
        // Throws, before anything is sent, when a value is missing or of the wrong type.
        auto configuration = ArveloConfigurationManager::MakeUnsetMasterConfiguration(message->unitInfo);
        if (const std::shared_ptr<ArveloConfigurationManager> manager = _manager.lock()) {
            manager->StartConfiguration(std::move(configuration));
        }
    }

private:
    std::weak_ptr<ArveloConfigurationManager> _manager;
};

}  // namespace qel::supervisor::ws
