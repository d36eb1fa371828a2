/*
 * Stores a page's subscription on its Subscriber record and starts the sending that goes with it.
 * The frame is parsed, its connection is matched to a subscriber, and the command picks the
 * branch. Each known type is stored before anything is requested or sent, so the new subscription
 * is already in place by then.
 */
#include "core/ws/subscription_request_command.h"

#include <easylogging++.h>

#include <algorithm>

#include "base/gateway/mfd_status_update_request.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/ws/iarvelo_io_status_service.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws {

namespace msg = base::gateway::messages;

SubscriptionRequestCommand::SubscriptionRequestCommand(
    std::weak_ptr<IWebsocket> websocket, std::weak_ptr<IArveloIoStatusService> ioStatusService,
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : _websocket(std::move(websocket)),
      _ioStatusService(std::move(ioStatusService)),
      _coreAdapter(std::move(coreAdapter)) {}

void SubscriptionRequestCommand::Execute(const WsRawMessage& raw) {
    const std::unique_ptr<SubscriptionRequest> request = GetMessage(raw);
    const std::shared_ptr<IWebsocket> websocket = _websocket.lock();
    // Null both when the websocket is gone and when no subscriber is found for this client; the
    // request is then dropped.
    const std::shared_ptr<Subscriber> subscriber = websocket ? websocket->FindSubscriber(raw.client) : nullptr;
    if (!subscriber) {
        return;
    }
    LOG(DEBUG) << "Subscription type " << static_cast<unsigned>(request->messagecmd);

    switch (request->messagecmd) {
        case SubscriptionRequest::kCmdChannels: {
            // Replaces rather than merges: a page on channels 1 and 2 that asks for 2 and 3 ends
            // with 2 and 3, and an empty set clears its channels.
            subscriber->mfdChannelIds = request->ids;
            auto statusRequest = std::make_shared<msg::MfdStatusUpdateRequest>();
            // The client id ties the core's answer to this page.
            statusRequest->requestId = subscriber->clientId;
            // The set has no fixed order, hence the sort that follows the copy.
            statusRequest->channelIds.assign(request->ids.begin(), request->ids.end());
            // The core answers in request order: ascending channel ids.
            std::sort(statusRequest->channelIds.begin(), statusRequest->channelIds.end());
            if (const auto adapter = _coreAdapter.lock()) {
                adapter->SendToCore(statusRequest);
            }
            break;
        }
        case SubscriptionRequest::kCmdDataItems:
            subscriber->nmeaDataItemIds = request->ids;
            websocket->SendNmeaDataItemInfo();
            break;
        case SubscriptionRequest::kCmdChannelInfo:
            subscriber->channelInfoSubscribed = true;
            // Without the status service only this step is skipped; the flag stays set and the
            // data-item tables are still sent.
            if (const std::shared_ptr<IArveloIoStatusService> ioStatusService = _ioStatusService.lock()) {
                ioStatusService->SendAllChannelInfo(subscriber);
            }
            websocket->SendNmeaDataItemInfo();
            break;
        case SubscriptionRequest::kCmdThird:
            subscriber->thirdSubscribed = true;
            websocket->SendNmeaDataItemInfo();
            break;
        case SubscriptionRequest::kCmdFourth:
            subscriber->fourthSubscribed = true;
            websocket->SendNmeaDataItemInfo();
            break;
        // The parser accepts any command, so unknown types reach this point and change nothing.
        default:
            break;
    }
}

}  // namespace qel::core::ws
