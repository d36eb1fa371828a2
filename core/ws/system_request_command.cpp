/*
 * Answers a page's request for unit information by filling one QelInfo from the production data
 * and the communicator and sending it to that page alone. The collaborators are held weakly and
 * locked for each request, so this command keeps none of them alive.
 */
#include "core/ws/system_request_command.h"

#include <easylogging++.h>

#include "core/icommunicator.h"
#include "core/production_data.h"
#include "core/ws/iwebsocket.h"
#include "core/ws/qel_info.h"

namespace qel::core::ws {

SystemRequestCommand::SystemRequestCommand(std::weak_ptr<IWebsocket> websocket,
                                           std::weak_ptr<ProductionData> productionData,
                                           std::weak_ptr<ICommunicator> communicator)
    : _websocket(std::move(websocket)),
      _productionData(std::move(productionData)),
      _communicator(std::move(communicator)) {}

void SystemRequestCommand::Execute(const WsRawMessage& raw) {
    const std::unique_ptr<SystemRequest> request = GetMessage(raw);
    LOG(TRACE) << "SystemRequestCmd: " << static_cast<unsigned>(request->messagecmd);
    if (request->messagecmd != SystemRequest::kCmdQelInfo) {
        LOG(TRACE) << "Unknown system request cmd";
        return;
    }
    // A source that has expired is skipped and its fields keep QelInfo's defaults, so the page
    // still gets an answer.
    QelInfo info;
    if (const std::shared_ptr<ProductionData> productionData = _productionData.lock()) {
        info.productVersion = productionData->productVersion;
        info.serialNumber = productionData->serialNumber;
    }
    if (const std::shared_ptr<ICommunicator> communicator = _communicator.lock()) {
        info.sourceAddress = communicator->GetSourceAddress();
    }
    // The answer goes to the page that asked: the others ask for it themselves, and one page that
    // asks often cannot fill the other pages' send queues.
    if (const std::shared_ptr<IWebsocket> websocket = _websocket.lock()) {
        // The page may have gone by now. The null check matters because Websocket::Send takes an
        // empty target to mean every page.
        if (std::shared_ptr<Subscriber> asking = websocket->FindSubscriber(raw.client)) {
            websocket->SendMessage(info, std::move(asking));
        }
    }
}

}  // namespace qel::core::ws
