/*
 * Passes each raw report through the channel's stored record and writes the result back into the
 * same message, so that whatever handles it next sees the completed entries.
 */
#include "core/processors/mfd_status_update_processor.h"

#include <easylogging++.h>

#include "base/gateway/mfd_status_update_message.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

MfdStatusUpdateProcessor::MfdStatusUpdateProcessor(std::shared_ptr<MfdChannelCollection> channels)
    : _channels(std::move(channels)) {}

std::string MfdStatusUpdateProcessor::GetName() const {
    return "Updating MFD channel collection cache";
}

void MfdStatusUpdateProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    const auto update = message ? std::dynamic_pointer_cast<msg::MfdStatusUpdateMessage>(message->message) : nullptr;
    if (!update) {
        LOG(ERROR) << "Message is not supported";
        return;
    }
    if (!_channels) {
        return;
    }
    for (msg::MfdStatusUpdate& entry : update->updates) {
        const auto channel = _channels->GetMfdChannel(entry.channelId);
        if (!channel) {
            continue;
        }
        MfdChannel& record = channel->get();
        // The record must be updated first, because the entry is rebuilt from it below; the other
        // way round it would carry the previous status.
        record.Update(entry.channelType, entry.rawStatus, entry.rawValue);
        // The entry keeps its request id; every status field is taken from the stored status.
        const std::string requestId = std::move(entry.requestId);
        // The assignment overwrites the whole entry, which is why the id was moved out beforehand.
        entry = msg::MfdStatusUpdate(record);
        entry.requestId = requestId;
    }
}

}  // namespace qel::core::processors
