/*
 * Decodes two kinds of network management frame, sub-ids 1 and 4, into an
 * ArveloMfdNetworkManagement, and encodes outgoing messages. GetMessage checks the overall size
 * first, which is what makes its unchecked reads at fixed offsets valid, then reads the header and
 * chooses the body by sub-id. The service details are a counted run of entries of varying length;
 * ReadServiceDetails checks each one before reading its fields. Malformed input ends in Reject,
 * which logs and throws, so a caller never receives a half-filled message.
 */
#include "core/n2k/arvelo_mfd_network_management_parser.h"

#include "base/bad_raw_message_exception.h"

#include <easylogging++.h>

#include <cstddef>
#include <vector>

namespace qel::core::n2k {

namespace {

// The highest fixed offset read is 16, the service byte, hence 17 bytes. The limit holds for every
// sub-id, so a sub-id 4 frame that announces no entries must still be this long, although its own
// fixed fields end at byte 14.
constexpr size_t kMinimumSize = 17;
constexpr size_t kChecksumOffset = 12;
constexpr size_t kServiceByteOffset = 16;
constexpr size_t kServiceFieldOffset = 11;
constexpr size_t kInfoByteOffset = 13;
constexpr size_t kEntryCountOffset = 14;
constexpr size_t kFirstEntryOffset = 15;
// Offsets inside a service detail entry.
constexpr size_t kEntryIdOffset = 1;
constexpr size_t kEntryByte1Offset = 3;
constexpr size_t kEntryByte2Offset = 4;
constexpr size_t kEntryWordOffset = 5;
constexpr size_t kEntryValueOffset = 7;
constexpr size_t kEntryTextLengthOffset = 11;
// Also the smallest legal entry length: the length byte, two id bytes, two single bytes, a
// two-byte word, a four-byte value and the text length fill bytes 0 to 11.
constexpr size_t kEntryTextOffset = 12;

// Little-endian: bytes 0x34 0x12 give 0x1234. The index is not checked here, so the caller must
// have proved that offset + 1 lies inside the frame.
uint16_t ReadU16(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}

// Each byte is widened to 32 bits before its shift; left as a promoted int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t ReadU32(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

// Being noreturn, it lets the checks below run straight on to the reads they protect without a
// return after each call.
[[noreturn]] void Reject(const CanRawMessage& raw, const char* reason) {
    LOG(WARNING) << "Malformed MFD network management from address " << static_cast<int>(raw.sourceAddress) << " ("
                 << raw.data.size() << " bytes): " << reason;
    throw base::BadRawMessageException();
}

// Reads the service details of a sub-id 4 frame. Every entry must lie wholly inside the frame and
// hold its fixed fields and its text; otherwise the frame is rejected as a whole.
void ReadServiceDetails(const CanRawMessage& raw, ArveloMfdNetworkManagement& message) {
    const std::vector<uint8_t>& data = raw.data;
    size_t offset = kFirstEntryOffset;
    for (uint8_t index = 0; index < message.entryCount; ++index) {
        // The length byte itself must exist before it can be read; this also catches a count that
        // is larger than the entries present.
        if (offset >= data.size()) {
            Reject(raw, "more service details announced than the frame holds");
        }
        ArveloMfdServiceDetail detail;
        detail.length = data[offset];
        // Together with the next check this puts all the fixed fields, up to the text length at
        // byte 11, inside the frame. A zero length is refused here too.
        if (detail.length < kEntryTextOffset) {
            Reject(raw, "service detail shorter than its fields");
        }
        // An entry may end exactly on the last byte: at offset 15 with length 14 the frame needs
        // at least 29 bytes.
        if (offset + detail.length > data.size()) {
            Reject(raw, "service detail runs past the end of the frame");
        }
        detail.textLength = data[offset + kEntryTextLengthOffset];
        // The text may be shorter than the room left for it. With length 20 and text length 5, 12
        // + 5 = 17 fits, and the three spare bytes are skipped because the walk advances by the
        // entry length.
        if (kEntryTextOffset + detail.textLength > detail.length) {
            Reject(raw, "service detail text runs past its entry");
        }
        detail.id = ReadU16(data, offset + kEntryIdOffset);
        detail.entryByte1 = data[offset + kEntryByte1Offset];
        detail.entryByte2 = data[offset + kEntryByte2Offset];
        detail.entryWord = ReadU16(data, offset + kEntryWordOffset);
        detail.entryValue = ReadU32(data, offset + kEntryValueOffset);
        const auto text = data.begin() + static_cast<std::ptrdiff_t>(offset + kEntryTextOffset);
        detail.text.assign(text, text + detail.textLength);
        message.entries.push_back(std::move(detail));
        // The length is taken from the stored entry because detail has just been moved from.
        offset += message.entries.back().length;
    }
}

}  // namespace

bool ArveloMfdNetworkManagementParser::CanParse(const CanRawMessage& raw) const {
    return IsProprietaryFrame(raw, ArveloMfdNetworkManagement::kMessageId,
                              ArveloMfdNetworkManagement::kServiceAvailable) ||
           IsProprietaryFrame(raw, ArveloMfdNetworkManagement::kMessageId, ArveloMfdNetworkManagement::kServiceDetails);
}

std::unique_ptr<ArveloMfdNetworkManagement> ArveloMfdNetworkManagementParser::GetMessage(
    const CanRawMessage& raw) const {
    if (raw.data.size() < kMinimumSize) {
        Reject(raw, "shorter than 17 bytes");
    }
    const ProprietaryHeader header = ReadProprietaryHeader(raw);
    auto message = std::make_unique<ArveloMfdNetworkManagement>();
    CopyAddressing(raw, *message);
    message->subId = header.subId;
    message->sourceUnit = header.sourceUnit;
    message->destinationUnit = header.destinationUnit;

    switch (message->subId) {
        case ArveloMfdNetworkManagement::kServiceAvailable:
            message->configurationChecksum = ReadU32(raw.data, kChecksumOffset);
            message->serviceByte = raw.data[kServiceByteOffset];
            break;
        case ArveloMfdNetworkManagement::kServiceDetails:
            LOG(DEBUG) << "Group function: " << static_cast<int>(message->subId);
            message->serviceField = ReadU16(raw.data, kServiceFieldOffset);
            message->infoByte = raw.data[kInfoByteOffset];
            message->entryCount = raw.data[kEntryCountOffset];
            ReadServiceDetails(raw, *message);
            break;
        // These sub-ids return a message with only its addressing, sub-id and unit bytes set, the
        // same result as the default case apart from the log line.
        case 2:
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 18:
            LOG(DEBUG) << "Not implemented";
            break;
        default:
            break;
    }
    return message;
}

std::unique_ptr<CanRawMessage> ArveloMfdNetworkManagementParser::GetRawMessage(
    const ArveloMfdNetworkManagement& message) const {
    // The sub-id comes from the message and not from a constant, so this one method builds the
    // request for whichever sub-id the caller has set.
    return CreateProprietaryRawMessage(
        message, ProprietaryHeader{ArveloMfdNetworkManagement::kMessageId, message.sourceUnit, message.destinationUnit,
                                   message.subId});
}

}  // namespace qel::core::n2k
