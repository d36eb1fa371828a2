#include "core/settings_reader.h"

#include <easylogging++.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>

#include "base/logger_configurator.h"
#include "core/isettings.h"

namespace qel::core {

namespace {

// A flag of "currentSetting"; missing or null reads as false.
bool ReadFlag(const nlohmann::json& currentSetting, const char* name) {
    if (!currentSetting.is_object() || !currentSetting.contains(name) || currentSetting[name].is_null()) {
        return false;
    }
    return currentSetting[name].get<bool>();
}

// Fills the row from one element of "Settings", appending its choices to those already in the row.
// Throws the JSON library's error when a text member is missing or of another type.
void FillRow(const nlohmann::json& element, SettingsRow& row) {
    row.title = element.at("title").get<std::string>();
    const nlohmann::json& current = element.at("currentSetting");
    row.currentSetting.symbol = current.at("symbol").get<std::string>();
    row.currentSetting.description = current.at("description").get<std::string>();
    row.currentSetting.isOverridden = ReadFlag(current, "isOverridden");
    row.currentSetting.isExternalSetting = ReadFlag(current, "isExternalSetting");
    if (element.contains("possibleChoices")) {
        for (const nlohmann::json& choice : element["possibleChoices"]) {
            SettingValue value;
            value.symbol = choice.at("symbol").get<std::string>();
            value.description = choice.at("description").get<std::string>();
            row.possibleChoices.push_back(std::move(value));
        }
    }
}

// Hands each element of the store's "Settings" array to `visit`, in order. An exception of the
// visit (a member missing or of another type) ends the walk with an error line. Nothing is visited
// when the store is gone.
void WalkRows(const std::weak_ptr<ISettings>& store, const std::function<void(const nlohmann::json&)>& visit) {
    const std::shared_ptr<ISettings> settings = store.lock();
    if (!settings) {
        return;
    }
    const nlohmann::json& document = settings->GetSettingsJson();
    if (LoggerConfigurator::IsLevelEnabled(el::Level::Debug)) {
        LOG(DEBUG) << "Settings in settings reader";
        LOG(DEBUG) << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (!document.is_object() || !document.contains("Settings") || !document["Settings"].is_array()) {
        return;
    }
    try {
        for (const nlohmann::json& element : document["Settings"]) {
            visit(element);
        }
    } catch (const std::exception&) {
        LOG(ERROR) << "Failed using SettingsJson in settings Reader";
    }
}

}  // namespace

SettingsReader::SettingsReader(std::weak_ptr<ISettings> settings) : _settings(std::move(settings)) {}

std::vector<SettingsRow> SettingsReader::GetSettings() {
    std::vector<SettingsRow> rows;
    WalkRows(_settings, [&rows](const nlohmann::json& element) {
        SettingsRow row;
        FillRow(element, row);
        rows.push_back(std::move(row));
    });
    return rows;
}

SettingsRow SettingsReader::GetSetting(std::string title) {
    SettingsRow row;
    WalkRows(_settings, [&row, &title](const nlohmann::json& element) {
        if (element.is_object() && element.contains("title") && element["title"] == title) {
            FillRow(element, row);
        }
    });
    return row;
}

}  // namespace qel::core
