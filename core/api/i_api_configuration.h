// What the public API knows about its callers and the switching system's configuration: client keys
// with their channels, the API identifier, the channel types, and the two configuration checksums
// whose disagreement closes the API's unary calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace protocol::qel::api::v1 {
class ApiKeyComposition;
}  // namespace protocol::qel::api::v1

namespace qel::core::api {

// One channel a client may use. The configuration file gives the identifier, the misc text, the
// hints and the display names; the core's channel configuration fills in the rest.
struct ClientChannel {
    std::map<std::string, std::string> displayNames;  // symbol -> description, sorted by symbol
    std::string name;
    uint16_t channelIdentifier = 0;
    int32_t dataItemFormat = 0;
    std::string misc;
    int32_t channelType = 0;
    int32_t pulseSwitchingMode = 0;
    int32_t minValueHint = 0;
    int32_t maxValueHint = 0;
};

using ClientChannels = std::vector<ClientChannel>;
using ClientMap = std::unordered_map<std::string, ClientChannels>;

class IApiConfiguration {
public:
    virtual ~IApiConfiguration() = default;

    virtual bool IsClientKeyValid(const std::string& clientKey) = 0;
    // The client's channel list, or null when the key is unknown.
    virtual ClientChannels* GetClient(const std::string& clientKey) = 0;
    virtual ClientMap& GetClients() = 0;
    // The key is known, the API identifier matches and the CRC is the system checksum.
    virtual bool IsApiKeyValid(const protocol::qel::api::v1::ApiKeyComposition& apiKey) = 0;
    virtual std::string GetApiGuid() = 0;
    virtual void SetApiGuid(const std::string& apiGuid) = 0;
    virtual uint32_t GetSystemConfigurationChecksum() = 0;
    virtual void SetSystemConfigurationChecksum(uint32_t checksum) = 0;
    virtual uint32_t GetConfigurationMasterChecksum() = 0;
    virtual void SetConfigurationMasterChecksum(uint32_t checksum) = 0;

    virtual void SetChannelType(uint16_t channelIdentifier, int32_t channelType);
    virtual std::optional<int32_t> GetChannelType(uint16_t channelIdentifier);
    virtual bool IsChannelOfType(uint16_t channelIdentifier, int32_t channelType);
    // The system checksum differs from the master checksum.
    virtual bool IsChecksumMismatch();
    // Forgets the channel types, zeroes the system checksum and reads the configuration file again.
    virtual void ReloadConfiguration() = 0;

protected:
    std::unordered_map<uint16_t, int32_t> _channelTypes;
};

}  // namespace qel::core::api
