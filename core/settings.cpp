#include "core/settings.h"

#include <easylogging++.h>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/json_input.h"
#include "base/safe_file_reader.h"
#include "base/safe_file_writer.h"
#include "base/scope_time_logger.h"
#include "core/external_settings_reader.h"
#include "core/language_table.h"
#include "core/ws/iwebsocket.h"
#include "core/ws/settings_updated_notification.h"

namespace qel::core {

namespace {

// The members of the external document's "Units", in the order the merge reads them (every one
// must be present as text), with the local title each one sets, if any.
struct ExternalUnit {
    const char* member;
    const char* title;
};
constexpr std::array<ExternalUnit, 11> kExternalUnits{{
    {"Altitude", nullptr},
    {"Atmospheric Pressure", nullptr},
    {"Depth", "Depth"},
    {"Distance", "DistanceUnit"},
    {"Flow Rate", nullptr},
    {"Fuel Economy", "FuelEconomyUnit"},
    {"Gauge Pressure", nullptr},
    {"Speed", nullptr},
    {"Temperature", "Temperature"},
    {"Volume", nullptr},
    {"Wind Speed", nullptr},
}};

constexpr const char* kExternalLanguage = "Language";
constexpr const char* kExternalUnitsGroup = "Units";

// A flag of "currentSetting": a member that is missing is added as null; null reads as false.
// Anything else but a boolean makes the JSON library throw its type error.
bool ReadOrAddFlag(nlohmann::json& currentSetting, const char* name) {
    nlohmann::json& flag = currentSetting[name];
    return flag.is_null() ? false : flag.get<bool>();
}

bool IsRowOf(const nlohmann::json& row, const std::string& key) {
    return row.is_object() && row.contains("title") && row["title"] == key;
}

}  // namespace

bool SetJsonSetting(nlohmann::json& row, const std::string& key, const std::string& value, bool external,
                    bool override, bool force) {
    nlohmann::json& currentSetting = row["currentSetting"];
    const bool isExternal = ReadOrAddFlag(currentSetting, "isExternalSetting");
    const bool isOverridden = ReadOrAddFlag(currentSetting, "isOverridden");
    const bool allowed = (!isExternal && !isOverridden) || (isOverridden && override) ||
                         (isExternal && (external || override)) || force;
    if (!allowed) {
        return false;
    }
    currentSetting["symbol"] = value;
    nlohmann::json& choices = row["possibleChoices"];
    if (choices.is_array()) {
        for (const nlohmann::json& choice : choices) {
            if (choice.is_object() && choice.contains("symbol") && choice["symbol"] == value) {
                if (choice.contains("description")) {
                    currentSetting["description"] = choice["description"];
                }
                break;
            }
        }
    }
    currentSetting["isExternalSetting"] = external;
    currentSetting["isOverridden"] = override;
    LOG(TRACE) << "Updating setting " << key << " to " << value << " isExternalSetting:" << (external ? 1 : 0)
               << " isOverridden:" << (override ? 1 : 0);
    return true;
}

Settings::Settings(const std::string& localSettingsFile, const std::string& externalSettingsFile,
                   std::shared_ptr<base::uv::Loop> loop)
    : _localSettingsFile(localSettingsFile),
      _externalSettingsFile(externalSettingsFile),
      _reader(std::make_unique<ExternalSettingsReader>(kExternalSettingsBrowseKey, std::move(loop))) {}

Settings::~Settings() = default;

void Settings::Init(std::weak_ptr<ws::IWebsocket> websocket, std::weak_ptr<IZeroConfHandler> zeroConfHandler) {
    _websocket = std::move(websocket);
    _zeroConfHandler = std::move(zeroConfHandler);
    _reader->SetZeroConfHandler(_zeroConfHandler);
    _ReadSettingsFromFile();
}

void Settings::_ReadSettingsFromFile() {
    base::SafeFileReader reader(_localSettingsFile);
    if (!reader.Read()) {
        LOG(ERROR) << "Failed loading settings file " << _localSettingsFile;
        return;
    }
    _values.clear();
    try {
        _document = base::ParseJson(reader.GetText());
        const nlohmann::json& document = _document;
        if (document.is_object() && document.contains("Settings") && document["Settings"].is_array()) {
            for (const nlohmann::json& row : document["Settings"]) {
                if (IsRowOf(row, kLanguageTitle)) {
                    _values[kLanguageTitle] = row.at("currentSetting").at("symbol").get<std::string>();
                }
            }
        }
    } catch (const std::exception&) {
        LOG(ERROR) << "Failed parsing settings file " << _localSettingsFile;
    }
}

bool Settings::SetSettings(const std::string& key, const std::string& value, bool external, bool override,
                           bool force) {
    if (key.size() > kMaxSettingText || value.size() > kMaxSettingText) {
        LOG(WARNING) << "Setting write refused: title of " << key.size() << " bytes and value of " << value.size()
                     << " bytes, more than " << kMaxSettingText << " allowed (title starts \""
                     << key.substr(0, 32) << "\")";
        return false;
    }
    // The file is read again on every write, so that a newly installed graphics package is taken
    // up. The write works on a copy: a refused or failed write leaves memory as it was.
    std::optional<nlohmann::json> fromFile;
    base::SafeFileReader reader(_localSettingsFile);
    if (reader.Read()) {
        fromFile = base::TryParseJson(reader.GetText());
        if (!fromFile) {
            LOG(ERROR) << "Failed parsing settings file " << _localSettingsFile;
        }
    }
    nlohmann::json document = fromFile ? std::move(*fromFile) : _document;

    bool written = false;
    nlohmann::json& rows = document["Settings"];
    if (rows.is_array()) {
        for (nlohmann::json& row : rows) {
            if (!IsRowOf(row, key)) {
                continue;
            }
            if (!SetJsonSetting(row, key, value, external, override, force)) {
                return false;
            }
            written = true;
        }
    }
    if (!written) {
        if (rows.is_array() && rows.size() >= kMaxSettingRows) {
            LOG(WARNING) << "Setting write refused: no new setting \"" << key << "\" beyond " << kMaxSettingRows
                         << " settings";
            return false;
        }
        nlohmann::json row = {{"title", key}};
        SetJsonSetting(row, key, value, external, override, force);
        rows.push_back(std::move(row));
    }

    // Throws when a text is not valid UTF-8; nothing has been changed or saved then.
    const std::string text = document.dump();
    _document = std::move(document);
    _values[key] = value;
    LOG(DEBUG) << "The setting file content";
    LOG(DEBUG) << text;
    base::SafeFileWriter writer(_localSettingsFile, text);
    writer.Save();
    _NotifyWebClients();
    return true;
}

void Settings::_NotifyWebClients() {
    const std::shared_ptr<ws::IWebsocket> websocket = _websocket.lock();
    if (websocket && websocket->GetParsingHandler()) {
        websocket->SendMessage(ws::SettingsUpdatedNotification{});
    }
}

std::string Settings::GetSetting(const std::string& key) const {
    try {
        return _values.at(key);
    } catch (const std::out_of_range& e) {
        LOG(ERROR) << "Unknown setting: " << e.what();
        return {};
    }
}

uint8_t Settings::GetLanguageIndex() {
    const std::string language = GetSetting(kLanguageTitle);
    for (const LanguageEntry& entry : kLanguageTable) {
        if (language == entry.locale) {
            return entry.index;
        }
    }
    return kLanguageTable.front().index;
}

const nlohmann::json& Settings::GetSettingsJson() {
    return _document;
}

void Settings::RevertSettingToExternal(const std::string& key) {
    LOG(TRACE) << "Reverting setting " << key;
    const char* unit = nullptr;
    if (key != kLanguageTitle) {
        for (const ExternalUnit& candidate : kExternalUnits) {
            if (candidate.title != nullptr && key == candidate.title) {
                unit = candidate.member;
                break;
            }
        }
        if (unit == nullptr) {
            // The networked display publishes no value for it; the current value is kept.
            LOG(WARNING) << "Setting " << key << " has no external value; not reverted";
            return;
        }
    }
    // An unreadable or malformed external settings file throws to the caller.
    base::SafeFileReader reader(_externalSettingsFile);
    reader.Read();
    const nlohmann::json external = base::ParseJson(reader.GetText());
    const std::string value = unit == nullptr ? external.at(kExternalLanguage).get<std::string>()
                                              : external.at(kExternalUnitsGroup).at(unit).get<std::string>();
    SetSettings(key, value, true, false, true);
}

void Settings::CheckGlobalSettings() {
    base::ScopeTimeLogger timer("CheckGlobalSettings", 1);
    const std::string text = _reader->GetReceivedSettings();
    if (!text.empty() && (_reader->GetReceivedSettingsHash() != _externalHash || _checkCounter == 0)) {
        if (_SaveIncomingSettingsFile(text)) {
            LOG(TRACE) << "External settings: Change detected. Processing.";
            _ProcessExternalSettings(text);
            LOG(TRACE) << "External settings: Updated.";
        } else {
            LOG(TRACE) << "External settings: No change detected. Continuing without processing.";
        }
    }
    _checkCounter = _checkCounter >= kMaxCheckCounter ? 0 : _checkCounter + 1;
}

bool Settings::_SaveIncomingSettingsFile(const std::string& text) {
    base::SafeFileReader reader(_externalSettingsFile);
    const std::string fileText = reader.Read() ? reader.GetText() : std::string();
    _externalHash = fileText.empty() ? 0 : std::hash<std::string>{}(fileText);
    _checkCounter = 0;
    if (fileText == text) {
        LOG(TRACE) << "External settings have not been changed.";
        return false;
    }
    base::SafeFileWriter writer(_externalSettingsFile, text);
    writer.Save();
    return true;
}

void Settings::_ProcessExternalSettings(const std::string& text) {
    if (text.empty()) {
        return;
    }
    LOG(TRACE) << "Parsing settings json. (" << text << ")";
    try {
        const nlohmann::json external = base::ParseJson(text);
        SetSettings(kLanguageTitle, external.at(kExternalLanguage).get<std::string>(), true, false, false);
        const nlohmann::json& units = external.at(kExternalUnitsGroup);
        for (const ExternalUnit& unit : kExternalUnits) {
            const std::string value = units.at(unit.member).get<std::string>();
            if (unit.title != nullptr) {
                // A refused write (a row a user overrode) leaves that row alone; the merge goes on.
                SetSettings(unit.title, value, true, false, false);
            }
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error parsing settings json file: " << e.what();
    }
}

}  // namespace qel::core
