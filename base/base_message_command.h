// Base of the command for one message class TMessage over the raw type TRawMessage.
#pragma once

#include "base/imessage_command.h"
#include "base/message_key.h"
#include "base/message_parsing_handler.h"

#include <easylogging++.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace qel::base {

template <typename TMessage, typename TRawMessage>
class BaseMessageCommand : public IMessageCommand<TRawMessage> {
public:
    using ParsingHandler = MessageParsingHandler<TRawMessage>;

    BaseMessageCommand() = default;
    explicit BaseMessageCommand(std::weak_ptr<ParsingHandler> parsingHandler)
        : _messageParsingHandler(std::move(parsingHandler)) {}

    // The key of TMessage, taken from a default-constructed message. A command over a message class
    // that cannot be default-constructed overrides this.
    uint32_t GetPgn() const override {
        if constexpr (std::is_default_constructible_v<TMessage>) {
            return GetKeyOf(TMessage{});
        } else {
            return 0;
        }
    }

    const std::type_info& GetMessageType() const override { return typeid(TMessage); }

    // Set by the command registry at registration.
    void SetMessageParsingHandler(std::weak_ptr<ParsingHandler> parsingHandler) {
        _messageParsingHandler = std::move(parsingHandler);
    }

protected:
    // The typed message of the raw one; never null. Logs and throws std::exception when the parser
    // registry is gone or no message results, which ends Execute; the dispatch catches it.
    std::unique_ptr<TMessage> GetMessage(const TRawMessage& raw) const {
        const std::shared_ptr<ParsingHandler> handler = _messageParsingHandler.lock();
        if (!handler) {
            LOG(ERROR) << "Failed getting messageParsingHandler: ";
            throw std::exception();
        }
        std::unique_ptr<TMessage> message = handler->template GetMessage<TMessage>(raw);
        if (!message) {
            std::string suffix;
            if (handler->DispatchLineDue(DispatchLine::NoMessage, suffix)) {
                LOG(ERROR) << "Got non-existent message from GetMessage()." << suffix;
            }
            throw std::exception();
        }
        return message;
    }

    std::weak_ptr<ParsingHandler> _messageParsingHandler;
};

}  // namespace qel::base
