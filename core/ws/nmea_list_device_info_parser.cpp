/*
 * Packs one bus device's product information into a record of fixed size; reading one is refused
 * with an exception. No field varies in width, so a page can find each by its offset alone.
 */
#include "core/ws/nmea_list_device_info_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

std::unique_ptr<NmeaListDeviceInfo> NmeaListDeviceInfoParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> NmeaListDeviceInfoParser::GetRawMessage(const NmeaListDeviceInfo& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = NmeaListDeviceInfo::kCmd;
    std::vector<uint8_t>& data = raw->data;
    data.reserve(143);
    data.push_back(message.sourceAddress);
    AppendU64(data, message.isoName);
    AppendU16(data, message.nmea2000Version);
    AppendU16(data, message.productCode);
    // Each text is copied at its full 32 bytes, with no length or terminator added. The order of
    // this list fixes their offsets: 13, 45, 77 and 109.
    for (const NmeaListDeviceInfo::Text* text :
         {&message.modelId, &message.softwareVersionCode, &message.modelVersion, &message.modelSerialCode}) {
        data.insert(data.end(), text->begin(), text->end());
    }
    data.push_back(message.certificationLevel);
    data.push_back(message.loadEquivalency);
    return raw;
}

}  // namespace qel::core::ws
