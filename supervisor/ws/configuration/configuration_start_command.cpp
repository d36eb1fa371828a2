/*
 * Parses the stored file into a fresh object, then either passes that object to the manager or
 * broadcasts an error, never both.
 */
#include "supervisor/ws/configuration/configuration_start_command.h"

#include <easylogging++.h>

#include "supervisor/configuration_file_handler.h"
#include "supervisor/ws/supervisor_websocket.h"

namespace qel::supervisor::ws {

void ConfigurationStartCommand::Execute(const WsRawMessage& raw) {
    const std::unique_ptr<Configuration> message = GetMessage(raw);
    auto configuration = std::make_shared<ConfigurationObject>();
    if (ConfigurationFileHandler::GetConfigurationXML(configuration, _directory) != 0) {
        LOG(ERROR) << "The stored configuration file cannot be read; no transfer started.";
        // Indexing by a string key throws on a JSON value such as an array or a number, so a
        // non-object is replaced first; an object keeps its other fields.
        if (!message->configuration.is_object()) {
            message->configuration = nlohmann::json::object();
        }
        message->configuration["configuration"] = {{"error", kCorrupted}};
        if (const std::shared_ptr<SupervisorWebsocket> websocket = _websocket.lock()) {
            websocket->Broadcast(*message);
        }
        return;
    }
    // With the manager gone, the parsed configuration is dropped without an answer.
    if (const std::shared_ptr<ArveloConfigurationManager> manager = _manager.lock()) {
        manager->StartConfiguration(std::move(configuration));
    }
}

}  // namespace qel::supervisor::ws
