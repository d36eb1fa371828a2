// Base of the parser of one message class TMessage over the raw type TRawMessage.
#pragma once

#include "base/imessage_parser.h"

#include <memory>
#include <typeinfo>

namespace qel::base {

template <typename TMessage, typename TRawMessage>
class BaseMessageParser : public IMessageParser<TRawMessage> {
public:
    BaseMessageParser() : IMessageParser<TRawMessage>(typeid(TMessage)) {}

    // Parse: a new typed message from a raw one. Throws BadRawMessageException when the raw message
    // is too short or malformed, MessageParsingNotImplementedException when the message is never
    // received.
    virtual std::unique_ptr<TMessage> GetMessage(const TRawMessage& raw) const = 0;

    // Build: a new raw message from a typed one. Throws MessageParsingNotImplementedException when
    // the message is never sent.
    virtual std::unique_ptr<TRawMessage> GetRawMessage(const TMessage& message) const = 0;
};

}  // namespace qel::base
