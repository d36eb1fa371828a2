// Answers a settings request with every setting, its current choice and its possible choices.
#pragma once

#include <memory>
#include <string>

#include "core/gateway/iqel_core_processor.h"
#include "core/isettings_reader.h"

namespace qel::core::processors {

class SettingsRequestProcessor : public gateway::IQelCoreProcessor {
public:
    explicit SettingsRequestProcessor(std::weak_ptr<ISettingsReader> settingsReader);

    std::string GetName() const override;
    // Replaces the carried message by a SettingReplyMessage with the reader's rows in their order;
    // without a reader the reply has no rows.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::weak_ptr<ISettingsReader> _settingsReader;
};

}  // namespace qel::core::processors
