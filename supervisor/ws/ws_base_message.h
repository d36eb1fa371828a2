// Bases of the administration protocol's messages: text messages and binary upload messages. Each
// class names its type code, the key under which its parser and command are registered.
#pragma once

#include <cstdint>

namespace qel::supervisor::ws {

class WsBaseMessage {
public:
    virtual ~WsBaseMessage() = default;
    virtual uint8_t GetType() const = 0;
};

class WsBinaryBaseMessage {
public:
    virtual ~WsBinaryBaseMessage() = default;
    virtual uint8_t GetType() const = 0;
};

// A message class of code `Code` over one of the two bases.
template <uint8_t Code, typename TBase = WsBaseMessage>
class WsMessage : public TBase {
public:
    static constexpr uint8_t kType = Code;
    uint8_t GetType() const override { return kType; }
};

}  // namespace qel::supervisor::ws
