// Alerts from the core to the pages: one alert change, or every alert of the answer to a page's
// request for all alerts, each sent to every page as an AlertManagement with its texts in the
// display language.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"
#include "base/gateway/alert_status_message.h"
#include "core/ws/alert_management.h"

namespace qel::core {
class ISettings;
}  // namespace qel::core

namespace qel::core::ws {
class IWebsocket;
}  // namespace qel::core::ws

namespace qel::core::ws::gateway::processors {

class AlertProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    using Texts = std::map<std::string, std::vector<uint8_t>>;

    AlertProcessor(std::weak_ptr<IWebsocket> websocket, std::weak_ptr<ISettings> settings);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

    // The text of the language with this index; else the "en-US" text; else the first text; else
    // nothing.
    static std::vector<uint8_t> SelectText(const Texts& texts, uint8_t languageIndex);
    // The page's form of one alert, its texts in the language with this index.
    static AlertManagement ToAlertManagement(const base::gateway::messages::AlertStatusMessage& alert,
                                             uint8_t languageIndex);

private:
    void _SendAlert(const base::gateway::messages::AlertStatusMessage& alert);

    std::weak_ptr<IWebsocket> _websocket;
    std::weak_ptr<ISettings> _settings;
};

}  // namespace qel::core::ws::gateway::processors
