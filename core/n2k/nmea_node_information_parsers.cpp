#include "core/n2k/nmea_node_information_parsers.h"

#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/payload_bytes.h"

#include <easylogging++.h>

#include <string>

namespace qel::core::n2k {

namespace {

constexpr size_t kHeartbeatDecodedSize = 4;
constexpr uint8_t kAsciiEncoding = 1;

// The NMEA 2000 variable-length text: a length byte that counts itself and the encoding byte,
// the encoding byte, the characters.
void AppendAsciiText(std::vector<uint8_t>& data, const std::string& text) {
    data.push_back(static_cast<uint8_t>(text.size() + 2));
    data.push_back(kAsciiEncoding);
    data.insert(data.end(), text.begin(), text.end());
}

}  // namespace

// --- heartbeat --------------------------------------------------------------------------------

std::unique_ptr<NmeaHeartbeat> NmeaHeartbeatParser::GetMessage(const CanRawMessage& raw) const {
    if (raw.data.size() < kHeartbeatDecodedSize) {
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<NmeaHeartbeat>();
    CopyAddressing(raw, *message);
    message->senderAddress = raw.sourceAddress;
    PayloadReader reader(raw.data, 0);
    message->transmitInterval = reader.U16();
    message->sequenceCounter = reader.U8();
    const uint8_t states = reader.U8();
    message->class1CanState = states & 0x03;
    message->class2CanState = (states >> 2) & 0x03;
    message->equipmentStatus = (states >> 4) & 0x03;
    return message;
}

std::unique_ptr<CanRawMessage> NmeaHeartbeatParser::GetRawMessage(const NmeaHeartbeat& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    raw->transferMethod = CanRawMessage::kSingleFrame;
    raw->priority = 7;
    AppendU16(raw->data, message.transmitInterval);
    raw->data.push_back(message.sequenceCounter);
    raw->data.push_back(static_cast<uint8_t>((message.class1CanState & 0x03) | ((message.class2CanState << 2) & 0x0C) |
                                             ((message.equipmentStatus << 4) & 0x30) | 0xC0));
    raw->data.insert(raw->data.end(), 4, 0xFF);
    return raw;
}

// --- product information ----------------------------------------------------------------------

std::unique_ptr<NmeaProductInformation> NmeaProductInformationParser::GetMessage(const CanRawMessage& raw) const {
    if (raw.data.size() < kSize) {
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<NmeaProductInformation>();
    CopyAddressing(raw, *message);
    PayloadReader reader(raw.data, 0);
    message->nmea2000Version = reader.U16();
    message->productCode = reader.U16();
    reader.Bytes(message->modelId);
    reader.Bytes(message->softwareVersionCode);
    reader.Bytes(message->modelVersion);
    reader.Bytes(message->modelSerialCode);
    message->certificationLevel = reader.U8();
    message->loadEquivalency = reader.U8();
    return message;
}

std::unique_ptr<CanRawMessage> NmeaProductInformationParser::GetRawMessage(
    const NmeaProductInformation& message) const {
    LOG(TRACE) << "Creating NmeaProductInformation message.";
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    raw->transferMethod = CanRawMessage::kFastPacket;
    raw->priority = 6;
    raw->data.reserve(kSize);
    AppendU16(raw->data, message.nmea2000Version);
    AppendU16(raw->data, message.productCode);
    for (const auto* text :
         {&message.modelId, &message.softwareVersionCode, &message.modelVersion, &message.modelSerialCode}) {
        raw->data.insert(raw->data.end(), text->begin(), text->end());
    }
    raw->data.push_back(message.certificationLevel);
    raw->data.push_back(message.loadEquivalency);
    return raw;
}

// --- configuration information ----------------------------------------------------------------

std::unique_ptr<NmeaConfigurationInformation> NmeaConfigurationInformationParser::GetMessage(
    const CanRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<CanRawMessage> NmeaConfigurationInformationParser::GetRawMessage(
    const NmeaConfigurationInformation& message) const {
    LOG(TRACE) << "Creating NmeaConfigurationInformation message.";
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    raw->transferMethod = CanRawMessage::kFastPacket;
    raw->priority = 6;
    AppendAsciiText(raw->data, "WebServer");  // installation description 1
    AppendAsciiText(raw->data, "         ");  // installation description 2
    AppendAsciiText(raw->data, "QUARNDELL");  // manufacturer information
    return raw;
}

}  // namespace qel::core::n2k
