// The core's settings go to the call that asked for them: a GetSettings call or a notification stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"
#include "core/settings_row.h"
#include "qel-api.pb.h"

namespace qel::core::api {
class IApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class SettingsProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit SettingsProcessor(std::weak_ptr<IApiEndPoint> endPoint);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

    // Fills one settings item from a settings row; the flags are not sent.
    static void FillSetting(const SettingsRow& row, protocol::qel::api::v1::SettingComposition& setting);
    // The settings rows with a known title, as the public Settings message.
    static protocol::qel::api::v1::Settings MakeSettings(const std::vector<SettingsRow>& rows);

private:
    std::weak_ptr<IApiEndPoint> _endPoint;
};

}  // namespace qel::core::api::gateway
