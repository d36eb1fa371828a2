// A page gives the module of a serial number and product code a new unit id (0x92). Nothing is
// answered; a failure is only logged by the internal API client.
#pragma once

#include <easylogging++.h>

#include <memory>

#include "base/base_message_command.h"
#include "supervisor/qel/i_qel_internal_api_client.h"
#include "supervisor/ws/ws_messages.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

class ConfigurationSetUnitIdCommand : public base::BaseMessageCommand<ConfigurationSetUnitIdMessage, WsRawMessage> {
public:
    explicit ConfigurationSetUnitIdCommand(std::weak_ptr<qel::QelInternalApiClient> client)
        : _client(std::move(client)) {}

    void Execute(const WsRawMessage& raw) override {
        const std::unique_ptr<ConfigurationSetUnitIdMessage> message = GetMessage(raw);
        LOG(DEBUG) << "Execute set unit id";
        if (const std::shared_ptr<qel::QelInternalApiClient> client = _client.lock()) {
            client->SetUnitId(message->serialNumber, message->productCode, static_cast<uint8_t>(message->newId & 0xFF));
        }
    }

private:
    std::weak_ptr<qel::QelInternalApiClient> _client;
};

}  // namespace qel::supervisor::ws
