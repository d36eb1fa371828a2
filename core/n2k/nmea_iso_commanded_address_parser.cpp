#include "core/n2k/nmea_iso_commanded_address_parser.h"

#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/iso_name_codec.h"

#include <easylogging++.h>

namespace qel::core::n2k {

namespace {

constexpr size_t kCommandedAddressSize = kIsoNameSize + 1;

}  // namespace

std::unique_ptr<NmeaIsoCommandedAddress> NmeaIsoCommandedAddressParser::GetMessage(const CanRawMessage& raw) const {
    if (raw.data.size() < kCommandedAddressSize) {
        LOG(ERROR) << "Nmea iso commanded message is invalid";
        LOG(ERROR) << "Message length has to be at least 9 bytes long and is only: " << raw.data.size();
        LOG(ERROR) << "Source address: " << static_cast<unsigned>(raw.sourceAddress);
        LOG(ERROR) << "Destination address: " << static_cast<unsigned>(raw.destinationAddress);
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<NmeaIsoCommandedAddress>();
    CopyAddressing(raw, *message);
    DecodeIsoName(raw.data.data(), *message);
    message->reserved = raw.data[6] & 0x01;
    message->newSourceAddress = raw.data[8];
    return message;
}

std::unique_ptr<CanRawMessage> NmeaIsoCommandedAddressParser::GetRawMessage(const NmeaIsoCommandedAddress&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::n2k
