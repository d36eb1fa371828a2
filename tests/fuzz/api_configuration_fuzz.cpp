// The public API's configuration file (api-settings.json, from the graphics package): read through
// the JSON file reader into the clients and their channels, then consulted as the API does.
#include "base/json_reader.h"
#include "core/api/api_configuration.h"
#include "fuzz/fuzz_support.h"

#include "qel-api.pb.h"

#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = qel::fuzz::ScratchDirectory() + "/api-settings.json";
    qel::fuzz::WriteFile(file, data, size);
    qel::core::api::ApiConfiguration configuration(std::make_shared<qel::base::JsonReader>(file));
    configuration.ReloadConfiguration();
    protocol::qel::api::v1::ApiKeyComposition key;
    key.set_apiguid(configuration.GetApiGuid());
    for (auto& [clientKey, channels] : configuration.GetClients()) {
        key.set_clientkey(clientKey);
        (void)configuration.IsApiKeyValid(key);
        (void)configuration.GetClient(clientKey);
        (void)channels.size();
    }
    return 0;
}
