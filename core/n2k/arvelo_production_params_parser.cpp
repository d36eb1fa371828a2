/*
 * Decodes a counted list of tagged production values. For each item GetMessage reads the tag and
 * asks WordField, then ByteField, for the matching member; which of the two answers also decides
 * the width of the value and the step to the next item. The reads go through a FrameReader, so
 * there are no separate length checks here.
 */
#include "core/n2k/arvelo_production_params_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/frame_bytes.h"

#include <cstdint>

namespace qel::core::n2k {

namespace {

constexpr uint64_t kItemCountOffset = 11;
constexpr uint64_t kFirstItemOffset = 12;

// The field of a four-byte item, or null for the one-byte and the unknown tags.
uint32_t* WordField(ArveloProductionParams& message, uint8_t tag) {
    using Tag = ArveloProductionParams::Tag;
    // Tags 10 and 11 end in the default, and that null is what sends GetMessage on to ByteField.
    switch (tag) {
        case Tag::kSerialNumber: return &message.serialNumber;
        case Tag::kProductCode: return &message.productCode;
        case Tag::kProductVersion: return &message.productVersion;
        case Tag::kSecurityCode: return &message.securityCode;
        case Tag::kPukCode: return &message.pukCode;
        case Tag::kProductionDate: return &message.productionDate;
        case Tag::kBatchNumber: return &message.batchNumber;
        case Tag::kLaminateVersion: return &message.laminateVersion;
        case Tag::kComponentVersion: return &message.componentVersion;
        case Tag::kUnitArmament: return &message.unitArmament;
        default: return nullptr;
    }
}

// The members are 32 bits wide although these values take one byte on the bus, so the byte is
// widened on assignment.
uint32_t* ByteField(ArveloProductionParams& message, uint8_t tag) {
    using Tag = ArveloProductionParams::Tag;
    switch (tag) {
        case Tag::kChannelArmament: return &message.channelArmament;
        case Tag::kNumberOfChannels: return &message.numberOfChannels;
        default: return nullptr;
    }
}

}  // namespace

std::unique_ptr<ArveloProductionParams> ArveloProductionParamsParser::GetMessage(const CanRawMessage& raw) const {
    const FrameReader reader(raw, "production parameters");
    const ProprietaryHeader header = reader.Header();
    auto message = std::make_unique<ArveloProductionParams>();
    CopyAddressing(raw, *message);
    message->sourceUnit = header.sourceUnit;
    message->destinationUnit = header.destinationUnit;

    const uint8_t count = reader.U8(kItemCountOffset, "the item count");
    uint64_t offset = kFirstItemOffset;
    // A count of 0 leaves all values at 0, and a repeated tag overwrites the earlier value.
    for (uint8_t index = 0; index < count; ++index) {
        const uint8_t tag = reader.U8(offset, "an item tag");
        if (uint32_t* field = WordField(*message, tag)) {
            *field = reader.U32(offset + 1, "a four-byte item value");
            // One tag byte and four value bytes: with tag 1 at byte 12 its value fills 13 to 16
            // and the next tag is at 17. If that is tag 11, its value is at 18 and the following
            // tag at 19.
            offset += 5;
        } else if (uint32_t* byteField = ByteField(*message, tag)) {
            *byteField = reader.U8(offset + 1, "a one-byte item value");
            offset += 2;
        } else {
            // Values read before the unknown tag are kept and the message is returned normally.
            break;  // the items after an unknown tag cannot be told apart
        }
    }
    return message;
}

std::unique_ptr<CanRawMessage> ArveloProductionParamsParser::GetRawMessage(const ArveloProductionParams&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::n2k
