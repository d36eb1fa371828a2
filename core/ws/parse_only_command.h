// A command for a message class that the pages may send but that asks nothing of the daemon: the
// message is read and discarded. For classes that are never received the reading fails, which the
// framework logs.
#pragma once

#include "base/base_message_command.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

template <typename TMessage>
class ParseOnlyCommand : public base::BaseMessageCommand<TMessage, WsRawMessage> {
public:
    void Execute(const WsRawMessage& raw) override { this->GetMessage(raw); }
};

}  // namespace qel::core::ws
