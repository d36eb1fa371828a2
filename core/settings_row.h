#pragma once

#include <string>
#include <vector>

namespace qel::core {

// One value of a setting: the current one of a row, or one of its possible choices.
struct SettingValue {
    std::string symbol;
    std::string description;
    bool isOverridden = false;       // always false in possible choices
    bool isExternalSetting = false;  // always false in possible choices
};

// One row of the settings document as the settings reader hands it on.
struct SettingsRow {
    std::string title;
    SettingValue currentSetting;
    std::vector<SettingValue> possibleChoices;
};

}  // namespace qel::core
