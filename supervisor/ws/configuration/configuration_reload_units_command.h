// A page asks for the bootloader details of every module on the bus (0x91): each reply goes to
// every client as a unit information message (0x90). Blocks for up to the bootloader-information
// time-out.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "supervisor/arvelo_configuration_manager.h"
#include "supervisor/ws/ws_messages.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

class ConfigurationReloadUnitsCommand : public base::BaseMessageCommand<ConfigurationReloadUnitsMessage, WsRawMessage> {
public:
    explicit ConfigurationReloadUnitsCommand(std::weak_ptr<ArveloConfigurationManager> manager)
        : _manager(std::move(manager)) {}

    void Execute(const WsRawMessage& /*raw*/) override {
        if (const std::shared_ptr<ArveloConfigurationManager> manager = _manager.lock()) {
            manager->ReloadUnits();
        }
    }

private:
    std::weak_ptr<ArveloConfigurationManager> _manager;
};

}  // namespace qel::supervisor::ws
