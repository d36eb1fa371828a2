/*
 * Converts between the raw address claim frame and its message, leaving the NAME's bit layout to
 * the ISO NAME codec in both directions.
 */
#include "core/n2k/nmea_address_claim_parser.h"

#include "base/bad_raw_message_exception.h"
#include "core/n2k/iso_name_codec.h"

#include <easylogging++.h>

namespace qel::core::n2k {

std::unique_ptr<NmeaAddressClaim> NmeaAddressClaimParser::GetMessage(const CanRawMessage& raw) const {
    // The decoder below gets a bare pointer without a length, so this check is what keeps it
    // inside the data. Seven bytes are rejected; bytes after the eighth are ignored.
    if (raw.data.size() < kIsoNameSize) {
        LOG(ERROR) << "Address claim is faulty.";
        LOG(ERROR) << "Source address: " << static_cast<unsigned>(raw.sourceAddress);
        LOG(ERROR) << "Destination address: " << static_cast<unsigned>(raw.destinationAddress);
        LOG(ERROR) << "Expect address claim to contains at least 8 bytes and size is " << raw.data.size();
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<NmeaAddressClaim>();
    CopyAddressing(raw, *message);
    DecodeIsoName(raw.data.data(), *message);
    return message;
}

std::unique_ptr<CanRawMessage> NmeaAddressClaimParser::GetRawMessage(const NmeaAddressClaim& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    raw->priority = 6;
    // Only a weak reference travels with the frame, so a queued claim does not keep the sender's
    // time record alive.
    raw->timeStamp = message.timeStamp;
    raw->data.reserve(kIsoNameSize);
    EncodeIsoName(message, raw->data);
    return raw;
}

}  // namespace qel::core::n2k
