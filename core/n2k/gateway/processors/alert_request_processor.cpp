/*
 * Turns the core's alert queries into NMEA request group functions. A request for everything is
 * sent directly as two messages, while a request for one alert's text goes through the
 * communicator's paced queue. The two paths share that queue: the full request first clears the
 * text requests still waiting in it.
 */
#include "core/n2k/gateway/processors/alert_request_processor.h"

#include "base/gateway/alert_bus_request_message.h"
#include "base/gateway/alert_bus_text_request_message.h"
#include "core/icommunicator.h"
#include "core/n2k/nmea_alert_messages.h"
#include "core/n2k/nmea_group_function.h"

#include <easylogging++.h>

namespace qel::core::n2k::gateway::processors {

namespace msg = base::gateway::messages;

namespace {

// Requests go to the global address, so the caller need not know which node runs the alert
// service. Without added parameters the request is not narrowed to one alert.
std::unique_ptr<NmeaRequestGroupFunction> RequestFor(uint32_t pgn) {
    auto request = std::make_unique<NmeaRequestGroupFunction>();
    request->destinationAddress = CanRawMessage::kGlobalAddress;
    request->requestedPgn = pgn;
    return request;
}

}  // namespace

std::string AlertRequestProcessor::GetName() const {
    return "Alert Request";
}

void AlertRequestProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    // Both casts run before the bus interface is locked, so an unsupported or null message is
    // logged even while the bus is gone.
    const bool everything = std::dynamic_pointer_cast<msg::AlertBusRequestMessage>(message) != nullptr;
    const auto textRequest = std::dynamic_pointer_cast<msg::AlertBusTextRequestMessage>(message);
    if (!everything && !textRequest) {
        LOG(INFO) << "AlertCmdProcessor: Message is not supported.";
        return;
    }
    const std::shared_ptr<ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    if (everything) {
        // The answers to a request for everything carry the texts' alerts again.
        if (const std::shared_ptr<PacedQueue> queue = communicator->GetPacedQueue()) {
            queue->RemoveGroup(kAlertTextGroup);
        }
        LOG(TRACE) << "--NMEA ALERT--> Queue request all alerts!";
        communicator->Send(RequestFor(NmeaAlertConfiguration::kPgn));
        communicator->Send(RequestFor(NmeaAlert::kPgn));
        return;
    }
    LOG(TRACE) << "--NMEA ALERT--> Queue request alert text for" << textRequest->alertId;
    std::unique_ptr<NmeaRequestGroupFunction> request = RequestFor(NmeaAlertText::kPgn);
    request->requestedParameters.push_back({kAlertIdField, textRequest->alertId});
    // The alert id is the key within the group, so requests for different alerts wait side by
    // side.
    communicator->Queue(kAlertTextGroup, textRequest->alertId, std::move(request));
}

}  // namespace qel::core::n2k::gateway::processors
