// Bootloader-information request to the switching modules (proprietary message id 200100,
// sub-id 176); every module answers with a bootloading reply.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>
#include <memory>

namespace qel::core::n2k {

class ArveloBootloadingMessage : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = 200100;
    static constexpr uint8_t kRequestSubId = 176;
    static constexpr uint8_t kReplySubId = 177;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = kOwnUnitByte;
    uint8_t destinationUnit = kAllUnits;
    uint8_t bootloaderSocketId = 0xFF;
    // Written into byte 10 when built; senders set kRequestSubId. A parsed request leaves it 0.
    uint8_t subId = 0;
};

// The bootloader-information request to every module on the bus (destination address 255, every
// unit, socket 0xFF).
inline std::unique_ptr<ArveloBootloadingMessage> MakeBootloaderInformationRequest() {
    auto request = std::make_unique<ArveloBootloadingMessage>();
    request->destinationAddress = CanRawMessage::kGlobalAddress;
    request->sourceUnit = kOwnUnitByte;
    request->destinationUnit = kAllUnits;
    request->subId = ArveloBootloadingMessage::kRequestSubId;
    request->bootloaderSocketId = 0xFF;
    return request;
}

}  // namespace qel::core::n2k
