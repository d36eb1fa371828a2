// The switching modules' configuration file (configuration.nlx, an XML net list uploaded on the
// administration page): stored as the upload stores it and read back into units, signals and
// properties.
#include "fuzz/fuzz_support.h"
#include "supervisor/configuration_file_handler.h"
#include "supervisor/configuration_object.h"

#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qel::supervisor::ConfigurationFileHandler;
    static const std::string directory = qel::fuzz::ScratchDirectory();
    if (ConfigurationFileHandler::WriteConfigurationFile(reinterpret_cast<const char*>(data), size, directory) != 0) {
        return 0;
    }
    auto configuration = std::make_shared<qel::supervisor::ConfigurationObject>();
    (void)ConfigurationFileHandler::GetConfigurationXML(configuration, directory);
    return 0;
}
