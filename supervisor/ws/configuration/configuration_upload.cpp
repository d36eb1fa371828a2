/*
 * Stores the uploaded bytes, parses the stored file and broadcasts the outcome as JSON messages. A
 * failure to write or to parse ends the work with a single error message. Otherwise the unit list
 * is built first but sent last, after the bootloader replies.
 */
#include "supervisor/ws/configuration/configuration_upload.h"

#include <easylogging++.h>

#include <memory>

#include "supervisor/protobuf_json.h"

namespace qel::supervisor::ws {

AdminMessage ConfigurationUpload::ErrorReply(const std::string& text) {
    AdminMessage message{admin_message::kConfiguration, nlohmann::json::object()};
    message.payload["configuration"]["error"] = text;
    return message;
}

AdminMessage ConfigurationUpload::UnitInfoReply(const protocol::qel::api::internal::BootloadingReply& reply) {
    AdminMessage message{admin_message::kConfigurationUnitInfo, nlohmann::json::object()};
    message.payload["unitDetail"] = ProtobufToJson(reply);
    return message;
}

void ConfigurationUpload::Handle(IAdminContext& context, const uint8_t* data, size_t size,
                                 const BootloaderInformationSource& bootloaderInformation) const {
    // Written before it is parsed, so a file refused below has already been stored, and nothing
    // here takes it back.
    if (ConfigurationFileHandler::WriteConfigurationFile(reinterpret_cast<const char*>(data), size, _directory) != 0) {
        LOG(ERROR) << "Error writing file to disk.";
        context.Broadcast(ErrorReply("Error persisting file."));
        return;
    }
    auto configuration = std::make_shared<ConfigurationObject>();
    const int result = ConfigurationFileHandler::GetConfigurationXML(configuration, _directory);
    if (result != 0) {
        LOG(ERROR) << "Error reading the newly created configuration file.";
        // Only kUnsupported has its own text; the other non-zero results share the second one.
        context.Broadcast(ErrorReply(result == ConfigurationFileHandler::kUnsupported
                                         ? "Configuration file is not supported"
                                         : "Format version is not supported"));
        return;
    }

    // A file without units answers "units": null, as the page has always been told.
    AdminMessage units{admin_message::kConfiguration, nlohmann::json::object()};
    // Indexing creates the key with a null value, which the first push_back turns into an array.
    // The reference points into units.payload.
    nlohmann::json& list = units.payload["configuration"]["units"];
    for (const std::shared_ptr<Unit>& unit : configuration->units) {
        list.push_back(UnitToJson(*unit));
    }
    configuration.reset();

    // Calling an empty std::function would throw, hence the test.
    if (bootloaderInformation) {
        for (const auto& reply : bootloaderInformation()) {
            context.Broadcast(UnitInfoReply(reply));
        }
    }
    context.Broadcast(units);
}

}  // namespace qel::supervisor::ws
