#include "core/n2k/nmea_iso_request_parser.h"

#include "base/bad_raw_message_exception.h"

namespace qel::core::n2k {

namespace {

constexpr size_t kRequestSize = 3;

}  // namespace

std::unique_ptr<NmeaIsoRequest> NmeaIsoRequestParser::GetMessage(const CanRawMessage& raw) const {
    if (raw.data.size() < kRequestSize) {
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<NmeaIsoRequest>();
    CopyAddressing(raw, *message);
    message->requestedPgn = static_cast<uint32_t>(raw.data[0]) | static_cast<uint32_t>(raw.data[1]) << 8 |
                            static_cast<uint32_t>(raw.data[2]) << 16;
    return message;
}

std::unique_ptr<CanRawMessage> NmeaIsoRequestParser::GetRawMessage(const NmeaIsoRequest& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->priority = 6;
    raw->data = {static_cast<uint8_t>(message.requestedPgn & 0xFF),
                 static_cast<uint8_t>((message.requestedPgn >> 8) & 0xFF),
                 static_cast<uint8_t>((message.requestedPgn >> 16) & 0xFF)};
    return raw;
}

}  // namespace qel::core::n2k
