// The stored configuration file: written as it was uploaded, and read into a ConfigurationObject.
//
// Format (version 1.0.0), only these parts are read:
//   <project>
//     <netList formatVersion="1.0.0" checkSum="...">
//       <units><unit id=".." serial=".." isMaster=".." type=".." userApplicationVersion=".."/>...</units>
//       <signalsDataTransferPackets><netListTransferPacket data="base64"/>...</signalsDataTransferPackets>
//       <propertiesDataTransferPackets><netListTransferPacket data="base64"/>...</propertiesDataTransferPackets>
//     </netList>
//   </project>
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "supervisor/configuration_object.h"
#include "supervisor/supervisor_constants.h"

namespace qel::supervisor {

class ConfigurationFileHandler {
public:
    static constexpr const char* kDirectory = kConfigurationDirectory;
    static constexpr const char* kFileName = kConfigurationFileName;

    // Read results besides 0: a file of an unsupported format (no netList, or another format
    // version), and every other failure.
    static constexpr int kUnsupported = 2;
    static constexpr int kFailed = -1;

    // Stores `size` bytes as the configuration file of `directory` (made when missing); 0 on
    // success, -1 on failure.
    static int WriteConfigurationFile(const char* data, size_t size, const std::string& directory = kDirectory);

    // Reads the stored file into the empty `configuration`: 0, kUnsupported or kFailed. After a
    // failure the object may hold part of the file and is to be dropped.
    static int GetConfigurationXML(const std::shared_ptr<ConfigurationObject>& configuration,
                                   const std::string& directory = kDirectory);

    static std::string FilePath(const std::string& directory = kDirectory);
};

}  // namespace qel::supervisor
