/*
 * Translates the bootloader-information request between a raw frame and its message object. The
 * shared header helpers handle the first 11 bytes in both directions, and this code adds only the
 * socket id behind them.
 */
#include "core/n2k/arvelo_bootloading_message_parser.h"

#include "base/bad_raw_message_exception.h"

#include <easylogging++.h>

#include <cstddef>

namespace qel::core::n2k {

namespace {

// The header fills bytes 0 to 10, so the first payload byte is at index 11 and a complete request
// has at least 12 bytes.
constexpr size_t kRequestSocketIdOffset = 11;
constexpr size_t kBootloadingRequestSize = 12;

}  // namespace

std::unique_ptr<ArveloBootloadingMessage> ArveloBootloadingMessageParser::GetMessage(const CanRawMessage& raw) const {
    // Checked before anything is read, since the indexing of raw.data below has no bounds check of
    // its own.
    if (raw.data.size() < kBootloadingRequestSize) {
        LOG(WARNING) << "Malformed bootloader request from address " << static_cast<int>(raw.sourceAddress) << " ("
                     << raw.data.size() << " bytes): shorter than 12 bytes";
        throw base::BadRawMessageException();
    }
    const ProprietaryHeader header = ReadProprietaryHeader(raw);
    auto message = std::make_unique<ArveloBootloadingMessage>();
    CopyAddressing(raw, *message);
    message->sourceUnit = header.sourceUnit;
    message->destinationUnit = header.destinationUnit;
    message->bootloaderSocketId = raw.data[kRequestSocketIdOffset];
    return message;
}

std::unique_ptr<CanRawMessage> ArveloBootloadingMessageParser::GetRawMessage(
    const ArveloBootloadingMessage& message) const {
    // The sub-id goes out as the message holds it, so a sender must set it first.
    std::unique_ptr<CanRawMessage> raw =
        CreateProprietaryRawMessage(message, ProprietaryHeader{ArveloBootloadingMessage::kMessageId, message.sourceUnit,
                                                               message.destinationUnit, message.subId});
    raw->data.push_back(message.bootloaderSocketId);
    return raw;
}

}  // namespace qel::core::n2k
