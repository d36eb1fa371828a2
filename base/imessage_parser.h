// A parser converts one typed message class to and from a raw message type.
#pragma once

#include <cstdint>
#include <typeinfo>

namespace qel::base {

template <typename TRawMessage>
class IMessageParser {
public:
    virtual ~IMessageParser() = default;

    // The key under which the parser is registered: a PGN for bus parsers, a type code for web parsers.
    virtual uint32_t GetPgn() const = 0;

    // Whether this parser takes the raw message. Must not read past the end of the raw data.
    virtual bool CanParse(const TRawMessage& raw) const = 0;

    // The type identity of the message class this parser reads and builds; the command registry
    // finds the command for a raw message by it.
    const std::type_info& GetMessageType() const { return *_messageType; }

protected:
    explicit IMessageParser(const std::type_info& messageType) : _messageType(&messageType) {}

private:
    const std::type_info* _messageType;
};

}  // namespace qel::base
