// An uploaded configuration file (configuration.nlx): stored, read back, and answered to every
// connected page with the bootloader information of the units on the bus, one message a unit in
// arrival order, and then the units that the file names. Nothing goes to the bus but the request
// for the bootloader information; the transfer is started later by its own command, which reads
// the stored file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ProtocolSupervisor.pb.h"
#include "supervisor/admin_context.h"
#include "supervisor/configuration_file_handler.h"

namespace qel::supervisor::ws {

class ConfigurationUpload {
public:
    // Asks the bus for the bootloader information of every unit; blocks until the replies are in.
    using BootloaderInformationSource = std::function<std::vector<protocol::qel::api::internal::BootloadingReply>()>;

    explicit ConfigurationUpload(std::string directory = ConfigurationFileHandler::kDirectory)
        : _directory(std::move(directory)) {}

    // Handles the file's bytes (the upload frame after its type byte). Every reply is broadcast.
    // `bootloaderInformation` may be empty (no internal API client): no unit information is sent.
    void Handle(IAdminContext& context, const uint8_t* data, size_t size,
                const BootloaderInformationSource& bootloaderInformation) const;

    // {"configuration": {"error": text}}.
    static AdminMessage ErrorReply(const std::string& text);
    // {"unitDetail": reply in the JSON form of the protobuf JSON mapping}.
    static AdminMessage UnitInfoReply(const protocol::qel::api::internal::BootloadingReply& reply);

private:
    std::string _directory;
};

}  // namespace qel::supervisor::ws
