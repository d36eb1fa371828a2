/*
 * Builds the reply by looking up each requested id in the channel collection, then puts it in the
 * envelope in place of the request.
 */
#include "core/processors/mfd_status_request_processor.h"

#include <easylogging++.h>

#include "base/gateway/mfd_status_update_reply.h"
#include "base/gateway/mfd_status_update_request.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

MfdStatusRequestProcessor::MfdStatusRequestProcessor(std::weak_ptr<MfdChannelCollection> channels)
    : _channels(std::move(channels)) {}

std::string MfdStatusRequestProcessor::GetName() const {
    return "Returning MfdStatusRequests";
}

void MfdStatusRequestProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    LOG(DEBUG) << "Executing MfdStatusRequest";
    const auto request =
        message ? std::dynamic_pointer_cast<msg::MfdStatusUpdateRequest>(message->message) : nullptr;
    if (!request) {
        LOG(ERROR) << "Message message is not of type MfdStatusUpdateRequest";
        return;
    }
    // Made before the collection is locked, so a request is answered with an empty list when the
    // collection is gone.
    auto reply = std::make_shared<msg::MfdStatusUpdateReply>();
    if (const std::shared_ptr<MfdChannelCollection> channels = _channels.lock()) {
        reply->updates.reserve(request->channelIds.size());
        for (uint16_t id : request->channelIds) {
            // An id without a channel is skipped, so the reply can be shorter than the request:
            // ids 3, 900, 3 give two entries, both for channel 3.
            if (const auto channel = channels->GetMfdChannel(id)) {
                reply->updates.emplace_back(channel->get());
            }
        }
    }
    // The reply's request id is left empty: the gateway gives it the request's when it dispatches.
    message->message = std::move(reply);
}

}  // namespace qel::core::processors
