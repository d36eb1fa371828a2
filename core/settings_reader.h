// Reads the settings store's document as plain rows, for the core's settings requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/isettings_reader.h"
#include "core/settings_row.h"

namespace qel::core {

class ISettings;

class SettingsReader : public ISettingsReader {
public:
    explicit SettingsReader(std::weak_ptr<ISettings> settings);

    // The rows up to the first one that lacks a title, a symbol or a description (logged); empty
    // when the store is gone or holds no document.
    std::vector<SettingsRow> GetSettings() override;
    // The row of that title; a default row when no row has it or the store is gone. When several
    // rows carry the title, the last one gives the values and the choices of all are collected.
    SettingsRow GetSetting(std::string title) override;

private:
    std::weak_ptr<ISettings> _settings;
};

}  // namespace qel::core
