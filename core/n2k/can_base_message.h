// Base of every typed bus message of the catalogue: addresses and transfer method; each class names
// its PGN.
#pragma once

#include "core/n2k/can_raw_message.h"

#include <cstdint>
#include <memory>

namespace qel::core::n2k {

class CanBaseMessage {
public:
    virtual ~CanBaseMessage() = default;

    // The PGN of the message class; 126720 for every proprietary class.
    virtual uint32_t GetPgn() const = 0;

    uint8_t sourceAddress = 0;
    uint8_t destinationAddress = 0;
    // One of the CanRawMessage transfer methods.
    uint32_t transferMethod = CanRawMessage::kSingleFrame;

protected:
    CanBaseMessage() = default;
    CanBaseMessage(const CanBaseMessage&) = default;
    CanBaseMessage(CanBaseMessage&&) = default;
    CanBaseMessage& operator=(const CanBaseMessage&) = default;
    CanBaseMessage& operator=(CanBaseMessage&&) = default;
};

// The first step of every builder: a raw message with the message's PGN, addresses and transfer
// method, priority 0, no data and no sent-time record.
std::unique_ptr<CanRawMessage> CreateRawMessage(const CanBaseMessage& message);

// Copies addresses and transfer method of a received raw message into its typed message.
void CopyAddressing(const CanRawMessage& raw, CanBaseMessage& message);

}  // namespace qel::core::n2k
