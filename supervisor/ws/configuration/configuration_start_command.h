// A page starts the transfer of the stored configuration file's net list to the bus master
// (0x80): the file is read again and handed to the configuration manager, which refuses it while
// the supervisor is busy. A file that is missing or cannot be read is answered to every client
// with the page's own request plus "configuration": {"error": "Configuration file is corrupted."}.
#pragma once

#include <memory>
#include <string>

#include "base/base_message_command.h"
#include "supervisor/arvelo_configuration_manager.h"
#include "supervisor/ws/ws_messages.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

class SupervisorWebsocket;

class ConfigurationStartCommand : public base::BaseMessageCommand<Configuration, WsRawMessage> {
public:
    static constexpr const char* kCorrupted = "Configuration file is corrupted.";

    // `directory`: where the stored configuration file is.
    ConfigurationStartCommand(std::weak_ptr<SupervisorWebsocket> websocket,
                              std::weak_ptr<ArveloConfigurationManager> manager, std::string directory)
        : _websocket(std::move(websocket)), _manager(std::move(manager)), _directory(std::move(directory)) {}

    void Execute(const WsRawMessage& raw) override;

private:
    std::weak_ptr<SupervisorWebsocket> _websocket;
    std::weak_ptr<ArveloConfigurationManager> _manager;
    std::string _directory;
};

}  // namespace qel::supervisor::ws
