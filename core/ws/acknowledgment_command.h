// Acknowledgement (0x80) with command 0: a page answers the keep-alive heartbeat. Its
// acknowledgement time is refreshed; the server closes pages whose last acknowledgement is too old.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "base/isystem_time.h"
#include "core/ws/acknowledgement.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class IWebsocket;

class AcknowledgmentCommand : public base::BaseMessageCommand<Acknowledgement, WsRawMessage> {
public:
    // Without a clock the steady clock is used.
    explicit AcknowledgmentCommand(std::weak_ptr<IWebsocket> websocket,
                                   std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // Reads only the frame's command and client, never its data.
    void Execute(const WsRawMessage& raw) override;

private:
    std::weak_ptr<IWebsocket> _websocket;
    std::shared_ptr<const base::ISystemTime> _clock;
};

}  // namespace qel::core::ws
