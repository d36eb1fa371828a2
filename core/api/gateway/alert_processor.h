// Alerts for the public API: every alert change, and the alerts the core lists on request, go to the
// notification streams that subscribed to alerts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"
#include "base/gateway/alert_status_message.h"
#include "qel-api.pb.h"

namespace qel::core::api {
class IApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class AlertProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit AlertProcessor(std::weak_ptr<IApiEndPoint> endPoint);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

    // Builds the alert's public record and sends it to every client.
    void ToAlertStatus(const base::gateway::messages::AlertStatusMessage& alert);

    static protocol::qel::api::v1::AlertStatus MakeAlertStatus(const base::gateway::messages::AlertStatusMessage& alert);
    // A bus text (two header bytes, then two bytes per character, low byte first) as UTF-8: the low
    // byte of each character, taken as Latin-1.
    static std::string DecodeText(const std::vector<uint8_t>& raw);

private:
    std::weak_ptr<IApiEndPoint> _endPoint;
};

}  // namespace qel::core::api::gateway
