// The unit's store of user-visible settings: the local settings file of the graphics package, kept
// in step with the language and units that a networked display publishes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/isettings.h"

namespace qel::base::uv {
class Loop;
}  // namespace qel::base::uv

namespace qel::core {

class ExternalSettingsReader;

// Writes one row of the settings document, if the row's flags allow it:
// a row neither external nor overridden takes every write; an overridden row only a write with the
// override flag; an external row a write with the external or the override flag; the force flag
// overrules the row. Sets the symbol, the description of the matching choice and both flags.
// Returns false, leaving the value alone, when the row refuses.
bool SetJsonSetting(nlohmann::json& row, const std::string& key, const std::string& value, bool external,
                    bool override, bool force);

class Settings : public ISettings {
public:
    static constexpr const char* kExternalSettingsBrowseKey = "a31fdef7-e782-25c1-64c4-a4f49f234642";
    static constexpr const char* kLanguageTitle = "Language";
    // The check timer compares with the external settings file at least every this many calls + 1.
    static constexpr int kMaxCheckCounter = 50;
    // Bounds of what a write may add, far above what a graphics package declares (a few dozen
    // settings with short symbols): the pages write without a log-in, and every write rewrites the
    // whole file. A write beyond them is refused like one the row's flags refuse.
    static constexpr size_t kMaxSettingRows = 128;   // rows of "Settings" when a new title is added
    static constexpr size_t kMaxSettingText = 256;   // bytes of a title or a value

    // Reads no file and starts nothing. The external settings reader connects on `loop` (the
    // default loop when none is given).
    Settings(const std::string& localSettingsFile, const std::string& externalSettingsFile,
             std::shared_ptr<base::uv::Loop> loop = nullptr);
    ~Settings() override;

    void CheckGlobalSettings() override;
    bool SetSettings(const std::string& key, const std::string& value, bool external, bool override,
                     bool force) override;
    std::string GetSetting(const std::string& key) const override;
    uint8_t GetLanguageIndex() override;
    void RevertSettingToExternal(const std::string& key) override;
    const nlohmann::json& GetSettingsJson() override;
    void Init(std::weak_ptr<ws::IWebsocket> websocket, std::weak_ptr<IZeroConfHandler> zeroConfHandler) override;

private:
    void _ReadSettingsFromFile();
    // Compares the received text with the external settings file and saves it there when it
    // differs; true when it was saved.
    bool _SaveIncomingSettingsFile(const std::string& text);
    // Merges the language and the four unit settings of an external settings document.
    void _ProcessExternalSettings(const std::string& text);
    void _NotifyWebClients();

    size_t _externalHash = 0;
    int _checkCounter = 0;
    std::map<std::string, std::string> _values;
    nlohmann::json _document;
    std::string _localSettingsFile;
    std::string _externalSettingsFile;
    std::unique_ptr<ExternalSettingsReader> _reader;
    std::weak_ptr<ws::IWebsocket> _websocket;
    std::weak_ptr<IZeroConfHandler> _zeroConfHandler;
};

}  // namespace qel::core
