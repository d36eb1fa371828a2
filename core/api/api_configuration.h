// The public API's configuration, read from the API configuration file through a JSON reader.
#pragma once

#include <memory>
#include <set>

#include "base/ijson_reader.h"
#include "core/api/i_api_configuration.h"

namespace qel::core::api {

class ApiConfiguration : public IApiConfiguration {
public:
    explicit ApiConfiguration(std::shared_ptr<base::IJsonReader> reader);

    bool IsClientKeyValid(const std::string& clientKey) override;
    ClientChannels* GetClient(const std::string& clientKey) override;
    ClientMap& GetClients() override;
    bool IsApiKeyValid(const protocol::qel::api::v1::ApiKeyComposition& apiKey) override;
    std::string GetApiGuid() override;
    void SetApiGuid(const std::string& apiGuid) override;
    uint32_t GetSystemConfigurationChecksum() override;
    void SetSystemConfigurationChecksum(uint32_t checksum) override;
    uint32_t GetConfigurationMasterChecksum() override;
    void SetConfigurationMasterChecksum(uint32_t checksum) override;
    void ReloadConfiguration() override;

private:
    // Reads the file into the client map, the API identifier and the master checksum.
    void _LoadSettings();

    std::shared_ptr<base::IJsonReader> _reader;
    std::string _apiGuid;
    uint32_t _systemChecksum = 0;
    uint32_t _masterChecksum = 0;
    ClientMap _clients;
    std::set<uint16_t> _channelIdentifiers;
};

}  // namespace qel::core::api
