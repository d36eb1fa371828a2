// A command is the action taken when a typed message of one class arrives as a raw message.
#pragma once

#include <cstdint>
#include <typeinfo>

namespace qel::base {

template <typename TRawMessage>
class IMessageCommand {
public:
    virtual ~IMessageCommand() = default;

    virtual void Execute(const TRawMessage& raw) = 0;

    // The key of the handled message class (PGN or type code).
    virtual uint32_t GetPgn() const = 0;

    // The type identity of the handled message class; the command registry's key.
    virtual const std::type_info& GetMessageType() const = 0;
};

}  // namespace qel::base
