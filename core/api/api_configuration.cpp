/*
 * Loads the public API's settings from JSON and answers whether a client key, or a whole composed
 * API key, matches them. A reload empties the client map, then walks the document from clients to
 * channels to display names, throwing on malformed data; one handler around the whole load logs
 * the failure, so callers get no error. The system checksum is not in the document: it is set from
 * outside, and a reload zeroes it. Lookups read the members the last load left behind.
 */
#include "core/api/api_configuration.h"

#include <easylogging++.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "base/json_input.h"
#include "qel-api.pb.h"

namespace qel::core::api {

namespace {

using nlohmann::json;

// The elements of a list that the file may give as an array or as an object (its values in key
// order); null gives none. Anything else, or an element that is not an object, is an error.
std::vector<const json*> _ObjectsOf(const json& list) {
    // Holds pointers into the caller's list, not copies, so the list must outlive the result and
    // stay unmodified while it is used.
    std::vector<const json*> elements;
    if (list.is_null()) {
        return elements;
    }
    if (!list.is_array() && !list.is_object()) {
        throw std::invalid_argument("not a list");
    }
    for (const auto& element : list) {
        if (!element.is_object()) {
            throw std::invalid_argument("list element is not an object");
        }
        elements.push_back(&element);
    }
    return elements;
}

// A number, or a boolean counted as 0 or 1; strings, nulls and the like are errors, and so is a
// floating-point number that is not a whole number within T's range.
template <typename T>
T _NumberOf(const json& value) {
    const std::optional<T> number = base::JsonToInteger<T>(value, true);
    if (!number) {
        // A numeric value always gets the first text, so 1.5 is reported as out of range too.
        throw std::invalid_argument(value.is_number() ? "number out of range" : "not a number");
    }
    return *number;
}

}  // namespace

// Nothing is read here; the file is first read by ReloadConfiguration.
ApiConfiguration::ApiConfiguration(std::shared_ptr<base::IJsonReader> reader) : _reader(std::move(reader)) {}

bool ApiConfiguration::IsClientKeyValid(const std::string& clientKey) { return _clients.count(clientKey) != 0; }

// The pointer leads into the client map itself, so a reload, which clears that map, leaves it
// dangling. An unknown key gives null.
ClientChannels* ApiConfiguration::GetClient(const std::string& clientKey) {
    auto entry = _clients.find(clientKey);
    return entry == _clients.end() ? nullptr : &entry->second;
}

ClientMap& ApiConfiguration::GetClients() { return _clients; }

// All three parts must match, so a key composed under an earlier system checksum stops being valid
// once the checksum changes.
bool ApiConfiguration::IsApiKeyValid(const protocol::qel::api::v1::ApiKeyComposition& apiKey) {
    return IsClientKeyValid(apiKey.clientkey()) && apiKey.apiguid() == GetApiGuid() &&
           apiKey.configurationcrc() == GetSystemConfigurationChecksum();
}

std::string ApiConfiguration::GetApiGuid() { return _apiGuid; }

void ApiConfiguration::SetApiGuid(const std::string& apiGuid) { _apiGuid = apiGuid; }

uint32_t ApiConfiguration::GetSystemConfigurationChecksum() { return _systemChecksum; }

void ApiConfiguration::SetSystemConfigurationChecksum(uint32_t checksum) {
    _systemChecksum = checksum;
    LOG(DEBUG) << "ApiConfiguration: SystemConfigurationChecksum set to:" << checksum;
}

uint32_t ApiConfiguration::GetConfigurationMasterChecksum() { return _masterChecksum; }

void ApiConfiguration::SetConfigurationMasterChecksum(uint32_t checksum) {
    _masterChecksum = checksum;
    LOG(DEBUG) << "ApiConfiguration: ConfigurationMasterChecksum set to:" << checksum;
}

// After this the system checksum is 0, and keys carrying another value are refused until
// SetSystemConfigurationChecksum is called again.
void ApiConfiguration::ReloadConfiguration() {
    _channelTypes.clear();
    SetSystemConfigurationChecksum(0);
    _LoadSettings();
}

void ApiConfiguration::_LoadSettings() {
    LOG(DEBUG) << "_Loading settings: mfd settings file";
    // Cleared before parsing, so after a failed load no client of the previous configuration
    // remains.
    _clients.clear();
    _channelIdentifiers.clear();
    try {
        // Without a reader the document is null; the first at() then throws, and the load ends in
        // the handler below.
        const json document = _reader ? _reader->GetJson() : json();
        const auto& apiGuid = document.at("apiGuid");
        if (!apiGuid.is_string()) {
            throw std::invalid_argument("apiGuid is not a string");
        }
        _apiGuid = apiGuid.get<std::string>();
        // Members are assigned as they are read: if this value is bad, the new identifier is
        // already in place beside the old master checksum.
        _masterChecksum = _NumberOf<uint32_t>(document.at("masterChecksum"));

        // A missing "clients" counts as null and gives no clients, whereas a missing "channels"
        // further down throws.
        const json noClients;
        const json& clients = document.contains("clients") ? document.at("clients") : noClients;
        for (const json* client : _ObjectsOf(clients)) {
            const auto& clientGuid = client->at("clientGuid");
            if (!clientGuid.is_string()) {
                throw std::invalid_argument("clientGuid is not a string");
            }
            // A key given twice collects the channels of both entries.
            ClientChannels& channels = _clients[clientGuid.get<std::string>()];
            for (const json* channelObject : _ObjectsOf(client->at("channels"))) {
                ClientChannel channel;
                // The value is checked against the int32 range, then cut to 16 bits: 65537 is
                // stored as 1.
                channel.channelIdentifier =
                    static_cast<uint16_t>(_NumberOf<int32_t>(channelObject->at("channelIdentifier")));
                // Optional fields keep the defaults of ClientChannel when absent; a null given for
                // this one is an error, not an absence.
                if (channelObject->contains("misc")) {
                    const auto& misc = channelObject->at("misc");
                    if (!misc.is_string()) {
                        throw std::invalid_argument("misc is not a string");
                    }
                    channel.misc = misc.get<std::string>();
                }
                if (channelObject->contains("minValueHint")) {
                    channel.minValueHint = _NumberOf<int32_t>(channelObject->at("minValueHint"));
                }
                if (channelObject->contains("maxValueHint")) {
                    channel.maxValueHint = _NumberOf<int32_t>(channelObject->at("maxValueHint"));
                }
                if (channelObject->contains("displayName")) {
                    for (const json* name : _ObjectsOf(channelObject->at("displayName"))) {
                        const auto& symbol = name->at("symbol");
                        const auto& description = name->at("description");
                        if (!symbol.is_string() || !description.is_string()) {
                            throw std::invalid_argument("display name is not text");
                        }
                        // A symbol given twice keeps the later description.
                        channel.displayNames[symbol.get<std::string>()] = description.get<std::string>();
                    }
                }
                // The set holds an identifier once even when several clients share the channel,
                // while each client's own list keeps repeats.
                _channelIdentifiers.insert(channel.channelIdentifier);
                channels.push_back(std::move(channel));
            }
        }
        LOG(DEBUG) << "_LoadSettings ok";
    } catch (const std::exception&) {
        // The exception's text is not logged. Clients and channels stored before the failure stay,
        // including a client whose channel list broke off midway.
        LOG(ERROR) << "Failed parsing Api Configuration.";
    }
}

}  // namespace qel::core::api
