// Reads the settings store's document as plain rows, for the core's settings requests.
#pragma once

#include <string>
#include <vector>

#include "core/settings_row.h"

namespace qel::core {

class ISettingsReader {
public:
    // One row per setting, in the order of the settings document.
    virtual std::vector<SettingsRow> GetSettings() = 0;
    // The row of that title, or a default row.
    virtual SettingsRow GetSetting(std::string title) = 0;
    virtual ~ISettingsReader() = default;
};

}  // namespace qel::core
