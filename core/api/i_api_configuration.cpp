#include "core/api/i_api_configuration.h"

namespace qel::core::api {

void IApiConfiguration::SetChannelType(uint16_t channelIdentifier, int32_t channelType) {
    _channelTypes[channelIdentifier] = channelType;
}

std::optional<int32_t> IApiConfiguration::GetChannelType(uint16_t channelIdentifier) {
    auto entry = _channelTypes.find(channelIdentifier);
    if (entry == _channelTypes.end()) {
        return std::nullopt;
    }
    return entry->second;
}

bool IApiConfiguration::IsChannelOfType(uint16_t channelIdentifier, int32_t channelType) {
    auto stored = GetChannelType(channelIdentifier);
    return stored && *stored == channelType;
}

bool IApiConfiguration::IsChecksumMismatch() {
    return GetSystemConfigurationChecksum() != GetConfigurationMasterChecksum();
}

}  // namespace qel::core::api
