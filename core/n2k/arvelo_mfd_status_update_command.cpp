/*
 * Passes a received channel status frame on to the core as a single MfdStatusUpdateMessage.
 * Execute decodes the frame, locks the weakly held adapter and copies the entries in frame order
 * before sending. An exception from decoding leaves Execute before anything is sent, and once the
 * adapter is gone the decoded frame is dropped.
 */
#include "core/n2k/arvelo_mfd_status_update_command.h"

#include "base/gateway/mfd_status_update.h"
#include "base/gateway/mfd_status_update_message.h"
#include "core/gateway/iqel_core_api_adapter.h"

#include <algorithm>

namespace qel::core::n2k {

namespace msg = base::gateway::messages;

ArveloMfdStatusUpdateCommand::ArveloMfdStatusUpdateCommand(
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : _coreAdapter(std::move(coreAdapter)) {}

ArveloMfdStatusUpdateCommand::ArveloMfdStatusUpdateCommand(
    std::weak_ptr<ParsingHandler> parsingHandler, std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : BaseMessageCommand(std::move(parsingHandler)), _coreAdapter(std::move(coreAdapter)) {}

void ArveloMfdStatusUpdateCommand::Execute(const CanRawMessage& raw) {
    const std::unique_ptr<ArveloMfdStatusUpdate> message = GetMessage(raw);
    const std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter = _coreAdapter.lock();
    if (!adapter) {
        return;
    }
    // The raw fields only: the channel cache derives state, level and value from them by type.
    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    update->headerByte = message->headerByte;
    update->updates.reserve(message->entries.size());
    for (const ArveloMfdChannelStatus& entry : message->entries) {
        msg::MfdStatusUpdate status;
        // Neither cast loses anything: the parser builds the channel id from two bytes and the
        // type from one.
        status.channelId = static_cast<uint16_t>(entry.channelId);
        status.channelType = static_cast<uint8_t>(entry.type);
        status.rawValue = entry.value;
        // std::copy does not check its target, so rawStatus must hold at least the kStatusSize (6)
        // bytes copied here.
        std::copy(entry.status.begin(), entry.status.end(), status.rawStatus.begin());
        update->updates.push_back(std::move(status));
    }
    // A message without entries is sent as well, carrying just the header byte.
    adapter->SendToCore(std::move(update));
}

}  // namespace qel::core::n2k
