// Frames of the maker's proprietary messages (PGN 126720) for the bus catalogue's tests.
#pragma once

#include "base/bad_raw_message_exception.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/proprietary_header.h"
#include "support/frame_builder.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

// The 11 header bytes with the maker's manufacturer word; the CRC field holds what the link layer
// of a sender might have stamped (never checked on receipt).
inline Bytes ProprietaryHeaderBytes(uint32_t id, uint8_t subId, uint8_t sourceUnit = 0x05,
                                    uint8_t destinationUnit = 0xFF) {
    return {static_cast<uint8_t>(core::n2k::kManufacturerWord & 0xFF),
            static_cast<uint8_t>(core::n2k::kManufacturerWord >> 8),
            0x12,
            0x34,
            static_cast<uint8_t>(id & 0xFF),
            static_cast<uint8_t>((id >> 8) & 0xFF),
            static_cast<uint8_t>((id >> 16) & 0xFF),
            sourceUnit,
            destinationUnit,
            0,
            subId};
}

// The header bytes a builder writes: CRC field 0xFF 0xFF, byte 9 zero.
inline Bytes BuiltHeaderBytes(uint32_t id, uint8_t subId, uint8_t sourceUnit, uint8_t destinationUnit) {
    Bytes header = ProprietaryHeaderBytes(id, subId, sourceUnit, destinationUnit);
    header[2] = 0xFF;
    header[3] = 0xFF;
    return header;
}

// A received proprietary frame (a fast packet).
inline core::n2k::CanRawMessage ProprietaryFrame(Bytes data, uint8_t source = 0x21, uint8_t destination = 0xFF) {
    return ReceivedFrame(core::n2k::kProprietaryPgn, std::move(data), source, destination,
                         core::n2k::CanRawMessage::kFastPacket);
}

// Expects the parser of TParser to reject the frame, sent from address 42, as a whole: it throws
// BadRawMessageException after exactly one warning
//   "Malformed <kind> from address 42 (<length> bytes): <reason>".
template <typename TParser>
void ExpectRejected(const Bytes& data, const std::string& kind, const std::string& reason) {
    LogCapture logs;
    EXPECT_THROW(TParser().GetMessage(ProprietaryFrame(data, 42)), base::BadRawMessageException);
    EXPECT_EQ(logs.Messages("WARNING"), std::vector<std::string>{"Malformed " + kind + " from address 42 (" +
                                                                 std::to_string(data.size()) + " bytes): " + reason});
}

// The error lines of the message framework when a command's parser rejects a frame; typeName is the
// mangled name of the command's message class.
inline std::vector<std::string> RejectedFrameErrorLines(const std::string& typeName) {
    return {
        "Error calling GetMessage() on specific message parser: std::exception",
        "Got non-existent message from GetMessage().",
        "Error executing command " + typeName,
    };
}

}  // namespace qel::test
