// SystemRequest (0x31): with command 1 a page asks for the unit's information; the QelInfo answer
// (versions, product version, serial number, own bus address) goes to every connected page.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "core/ws/system_request.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core {
class ICommunicator;
class ProductionData;
}  // namespace qel::core

namespace qel::core::ws {

class IWebsocket;

class SystemRequestCommand : public base::BaseMessageCommand<SystemRequest, WsRawMessage> {
public:
    SystemRequestCommand(std::weak_ptr<IWebsocket> websocket, std::weak_ptr<ProductionData> productionData,
                         std::weak_ptr<ICommunicator> communicator);

    void Execute(const WsRawMessage& raw) override;

private:
    std::weak_ptr<IWebsocket> _websocket;
    std::weak_ptr<ProductionData> _productionData;
    std::weak_ptr<ICommunicator> _communicator;
};

}  // namespace qel::core::ws
