/*
 * Builds the frame that configures one switching module and reads back only the addressing of a
 * received one. GetRawMessage first checks that the entry count and each entry's length fit their
 * single bytes, and only then writes the header, the target's identity and the entries.
 */
#include "core/n2k/configuration/arvelo_configuration_message_parser.h"

#include "core/n2k/frame_bytes.h"

#include <stdexcept>
#include <string>

namespace qel::core::n2k {

namespace {

constexpr size_t kMaxEntries = 255;
// The largest length byte is 255, and 255 - 2 leaves 253 for the values.
constexpr size_t kMaxValueBytes = 253;  // the length byte also counts itself and the key
constexpr uint8_t kEntryOverhead = 2;

}  // namespace

std::unique_ptr<ArveloConfigurationMessage> ArveloConfigurationMessageParser::GetMessage(
    const CanRawMessage& raw) const {
    const ProprietaryHeader header = FrameReader(raw, "module configuration").Header();
    auto message = std::make_unique<ArveloConfigurationMessage>();
    CopyAddressing(raw, *message);
    message->destinationUnit = header.destinationUnit;
    return message;
}

std::unique_ptr<CanRawMessage> ArveloConfigurationMessageParser::GetRawMessage(
    const ArveloConfigurationMessage& message) const {
    // Both checks run before anything is built, and the narrowing casts further down rely on them
    // to lose no bits.
    if (message.entries.size() > kMaxEntries) {
        throw std::invalid_argument("module configuration with " + std::to_string(message.entries.size()) +
                                    " entries, more than a frame can count");
    }
    for (const auto& [key, values] : message.entries) {
        if (values.size() > kMaxValueBytes) {
            throw std::invalid_argument("module configuration entry " + std::to_string(key) + " with " +
                                        std::to_string(values.size()) + " value bytes, more than a frame can carry");
        }
    }
    std::unique_ptr<CanRawMessage> raw = CreateProprietaryRawMessage(
        message, ProprietaryHeader{ArveloConfigurationMessage::kMessageId, message.sourceUnit, message.destinationUnit,
                                   message.subId});
    // This replaces the message's own destinationAddress, so the unit byte decides where the frame
    // goes.
    raw->destinationAddress = message.destinationUnit;
    std::vector<uint8_t>& data = raw->data;
    data.push_back(message.productCode);
    AppendU32(data, message.serialNumber);
    data.push_back(static_cast<uint8_t>(message.entries.size()));
    for (const auto& [key, values] : message.entries) {
        // An entry with 4 value bytes gets the length 6, counting the length byte and the key.
        data.push_back(static_cast<uint8_t>(values.size() + kEntryOverhead));
        data.push_back(key);
        data.insert(data.end(), values.begin(), values.end());
    }
    return raw;
}

}  // namespace qel::core::n2k
