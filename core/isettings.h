// The unit's store of user-visible settings, as the core sees it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qel::core {

class IZeroConfHandler;
namespace ws {
class IWebsocket;
}  // namespace ws

class ISettings {
public:
    virtual ~ISettings() = default;

    // Timer entry: merges the settings received from the networked display when they changed.
    virtual void CheckGlobalSettings() = 0;
    // Writes one setting. `external`: the value comes from the networked display; `override`: a
    // user's choice that later external values must not replace; `force`: write whatever the row's
    // flags say. True when written (pages told; the file follows within a bounded delay); false when
    // the row refused the write.
    virtual bool SetSettings(const std::string& key, const std::string& value, bool external, bool override,
                             bool force) = 0;
    // The current value of a setting loaded or written since start; empty when unknown.
    virtual std::string GetSetting(const std::string& key) const = 0;
    // The index of the current display language in the language table (0 to 19; 0 when unknown).
    virtual uint8_t GetLanguageIndex() = 0;
    // Sets the setting back to the value the networked display published.
    virtual void RevertSettingToExternal(const std::string& key) = 0;
    // The settings document, valid until the next write; null before the local file was loaded.
    virtual const nlohmann::json& GetSettingsJson() = 0;
    // Writes to storage at once what waits to be written (a clean stop). True when nothing waits.
    virtual bool Flush() { return true; }
    // Wires the store to the web clients and the service browser and loads the local file.
    virtual void Init(std::weak_ptr<ws::IWebsocket> websocket, std::weak_ptr<IZeroConfHandler> zeroConfHandler) = 0;
};

}  // namespace qel::core
