/*
 * Decodes a channel status frame into a header byte and a list of channel entries. Each entry
 * starts with its own length byte, so GetMessage walks the frame by adding up lengths and tests
 * every entry against the frame before reading it. RejectStatusUpdate logs and throws, which
 * discards the entries gathered so far.
 */
#include "core/n2k/arvelo_mfd_status_update_parser.h"

#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"

#include <easylogging++.h>

#include <cstddef>
#include <vector>

namespace qel::core::n2k {

namespace {

constexpr size_t kHeaderByteOffset = 11;
constexpr size_t kStatusEntryCountOffset = 12;
constexpr size_t kFirstStatusEntryOffset = 13;
// Offsets inside a channel status entry.
constexpr size_t kChannelIdOffset = 1;
constexpr size_t kTypeOffset = 3;
// Also the minimum entry length: the length byte, two channel id bytes and the type.
constexpr size_t kStatusOffset = 4;

[[noreturn]] void RejectStatusUpdate(const CanRawMessage& raw, const char* reason) {
    LOG(WARNING) << "Malformed MFD status update from address " << static_cast<int>(raw.sourceAddress) << " ("
                 << raw.data.size() << " bytes): " << reason;
    throw base::BadRawMessageException();
}

}  // namespace

std::unique_ptr<ArveloMfdStatusUpdate> ArveloMfdStatusUpdateParser::GetMessage(const CanRawMessage& raw) const {
    const ProprietaryHeader header = ReadProprietaryHeader(raw);
    auto message = std::make_unique<ArveloMfdStatusUpdate>();
    CopyAddressing(raw, *message);
    // Another sub-id gives a message with its addressing set, no entries and a header byte of 0,
    // not an error.
    if (header.subId != ArveloMfdStatusUpdate::kSubId) {
        return message;
    }
    const std::vector<uint8_t>& data = raw.data;
    // At least 13 bytes are needed; this one check covers both the header byte at 11 and the count
    // at 12.
    if (data.size() <= kStatusEntryCountOffset) {
        RejectStatusUpdate(raw, "frame ends before the entry count");
    }
    message->headerByte = data[kHeaderByteOffset];
    const uint8_t count = data[kStatusEntryCountOffset];
    message->entries.reserve(count);

    // Each entry is read only when it lies wholly inside the frame; a frame that is inconsistent
    // anywhere is rejected as a whole, so no partial update reaches the channel cache.
    size_t offset = kFirstStatusEntryOffset;
    for (uint8_t index = 0; index < count; ++index) {
        if (offset >= data.size()) {
            RejectStatusUpdate(raw, "more entries announced than the frame holds");
        }
        const size_t length = data[offset];
        // The length counts its own byte, so 4 means an entry with no status bytes. Refusing less
        // also stops a zero length from leaving the offset where it is.
        if (length < kStatusOffset) {
            RejectStatusUpdate(raw, "entry shorter than its channel id and type");
        }
        if (offset + length > data.size()) {
            RejectStatusUpdate(raw, "entry runs past the end of the frame");
        }
        ArveloMfdChannelStatus entry;
        entry.channelId =
            static_cast<uint32_t>(data[offset + kChannelIdOffset] | data[offset + kChannelIdOffset + 1] << 8);
        entry.type = data[offset + kTypeOffset];
        // Copies as many status bytes as the entry has, up to six: length 5 gives one, length 10
        // gives all six. Bytes beyond the sixth are skipped, since the offset moves on by the full
        // length.
        for (size_t i = 0; i < entry.status.size() && kStatusOffset + i < length; ++i) {
            entry.status[i] = data[offset + kStatusOffset + i];
        }
        entry.value = entry.status[0];
        message->entries.push_back(entry);
        offset += length;
    }
    return message;
}

std::unique_ptr<CanRawMessage> ArveloMfdStatusUpdateParser::GetRawMessage(const ArveloMfdStatusUpdate&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::n2k
