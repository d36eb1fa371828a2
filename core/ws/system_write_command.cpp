#include "core/ws/system_write_command.h"

#include <easylogging++.h>

#include <exception>

#include "core/isettings.h"

namespace qel::core::ws {

SystemWriteCommand::SystemWriteCommand(std::weak_ptr<ISettings> settings) : _settings(std::move(settings)) {}

void SystemWriteCommand::Execute(const WsRawMessage& raw) {
    const std::unique_ptr<SystemWrite> write = GetMessage(raw);
    const std::shared_ptr<ISettings> settings = _settings.lock();
    if (!settings) {
        return;
    }
    try {
        if (write->revertFlag) {
            settings->RevertSettingToExternal(write->key);
        } else {
            // The result (refused by an external or overridden row) is not reported to the page.
            settings->SetSettings(write->key, write->value, false, write->overrideFlag, false);
        }
    } catch (const std::exception& e) {
        // An unreadable external settings file or a malformed row; the dispatch logs the command.
        if (const size_t times = _failedLines.Add()) {
            LOG(ERROR) << "Writing setting " << write->key << " failed: " << e.what() << " (" << times
                       << " such since the last such line)";
        }
        throw;
    }
}

}  // namespace qel::core::ws
