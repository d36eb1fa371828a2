/*
 * Translates between raw frames and the group function and PGN list messages. Requests and
 * commands go both ways, while acknowledgements and PGN lists are only built. Decoding moves one
 * PayloadReader through the head and then through the parameter pairs, where the named PGN decides
 * how many bytes each value takes. Because that cursor is shared, every read or skip fixes where
 * the next field number is found. Building appends to the payload strictly in wire order.
 */
#include "core/n2k/nmea_group_function_parsers.h"

#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/payload_bytes.h"

#include <easylogging++.h>

#include <algorithm>

namespace qel::core::n2k {

namespace {

constexpr uint32_t kAddressClaimPgn = 60928;
constexpr uint32_t kPgnListPgn = 126464;
constexpr uint32_t kHeartbeatPgn = 126993;
constexpr uint32_t kRequestedProductInformationPgn = 126996;

// Function code 1, PGN 3, interval 4, offset 2 and pair count 1 make 11 bytes; the pairs come
// after them.
constexpr size_t kRequestHeadSize = 11;
// Function code 1, PGN 3, priority setting 1 and pair count 1 make 6 bytes.
constexpr size_t kCommandHeadSize = 6;
// The counts are written as a single byte, so longer lists are cut to this many entries.
constexpr size_t kMaxCount = 255;

constexpr const char* kUnknownNameField = "PGN_NMEA_COMPLEX_GROUP_FUNCTION_FAST_PACKET - Unknown field type? ";
constexpr const char* kUnknownProductField = "ProductInformation - Unknown field type? ";

// The parsers of PGN 126208 share that PGN and are told apart only by this test. The empty check
// must come first, as it guards the index. A match says nothing about the length, which GetMessage
// checks for itself.
bool HasFunctionCode(const CanRawMessage& raw, uint8_t code) {
    return !raw.data.empty() && raw.data[0] == code;
}

// A field of the ISO NAME as requests and commands for the address claim carry it.
GroupFunctionValue ReadNameField(uint8_t field, PayloadReader& reader) {
    switch (field) {
        case 1:
            // Three bytes on the wire, held as the 32-bit alternative of the variant.
            return reader.U24();
        case 2: {
            // The low byte is read in its own statement because C++ does not fix the order in
            // which the two operands of | are evaluated. Bytes 0x34 0xFD give 0x534: only the low
            // three bits of the second byte belong to this 11-bit field.
            const uint16_t low = reader.U8();
            return static_cast<uint16_t>(low | (reader.U8() & 0x07) << 8);
        }
        case 3:
        case 9:
            // Narrow fields still take a whole byte on the wire; the mask discards the bits that
            // are not part of the field.
            return static_cast<uint8_t>(reader.U8() & 0x07);
        case 4:
            return static_cast<uint8_t>(reader.U8() & 0x1F);
        case 5:
            return reader.U8();
        case 7:
            return static_cast<uint8_t>(reader.U8() & 0x7F);
        case 8:
            return static_cast<uint8_t>(reader.U8() & 0x0F);
        case 6:
        case 10:
            // The byte is consumed although no value is kept, so that the next pair starts at its
            // field number.
            reader.Skip(1);
            return std::monostate{};
        default:
            // The width of an unlisted field is not known here, so nothing is consumed and the
            // next byte is taken as the next field number.
            LOG(TRACE) << kUnknownNameField << static_cast<unsigned>(field);
            return std::monostate{};
    }
}

GroupFunctionValue ReadProductInformationField(uint8_t field, PayloadReader& reader) {
    switch (field) {
        case 1:
        case 2:
            return reader.U16();
        case 3:
        case 4:
        case 5:
        case 6: {
            // Always takes 32 bytes; padding is kept, so comparing with another text compares the
            // padding too.
            GroupFunctionText text{};
            reader.Bytes(text);
            return text;
        }
        case 7:
        case 8:
            return reader.U8();
        default:
            LOG(TRACE) << kUnknownProductField << static_cast<unsigned>(field);
            return std::monostate{};
    }
}

// The heartbeat's fields are named but never kept with a value.
GroupFunctionValue SkipHeartbeatField(uint8_t field, PayloadReader& reader) {
    LOG(TRACE) << kUnknownNameField << static_cast<unsigned>(field);
    // Field 1 takes two value bytes and field 2 takes one; for other field numbers the cursor
    // stays where it is.
    if (field == 1) {
        reader.Skip(2);
    } else if (field == 2) {
        reader.Skip(1);
    }
    return std::monostate{};
}

// Needed because the PGN alone does not select the decoding: product information and the PGN list
// are decoded only in requests, the heartbeat only in commands, the address claim in both.
enum class Kind { Request, Command };

// The pairs of a request or command naming `pgn`, read from the reader's position.
GroupFunctionParameters ReadParameters(Kind kind, uint32_t pgn, size_t count, PayloadReader& reader) {
    GroupFunctionParameters parameters;
    GroupFunctionValue (*readField)(uint8_t, PayloadReader&) = nullptr;
    if (pgn == kAddressClaimPgn) {
        readField = ReadNameField;
    } else if (kind == Kind::Request && pgn == kRequestedProductInformationPgn) {
        readField = ReadProductInformationField;
    } else if (kind == Kind::Command && pgn == kHeartbeatPgn) {
        readField = SkipHeartbeatField;
    } else if (kind == Kind::Request && pgn == kPgnListPgn) {
        // Only field 1 (which list) has a value; pairs of other fields are dropped.
        for (size_t i = 0; i < count; ++i) {
            // A field other than 1 takes only its number byte. With a count of 2, the bytes 2, 1,
            // 0 drop field 2 and keep field 1 with value 0.
            const uint8_t field = reader.U8();
            if (field == 1) {
                parameters.push_back({field, reader.U8()});
            }
        }
        return parameters;
    } else {
        // Returns without touching the reader, so the count byte cannot make such a frame fail.
        return parameters;
    }
    parameters.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t field = reader.U8();
        // An entry is added even when the field has no value, so the result has exactly `count`
        // entries, in wire order and with duplicates kept.
        parameters.push_back({field, readField(field, reader)});
    }
    return parameters;
}

// Writes the count and the pairs; values other than 8 and 16 bits cannot be written and leave
// their field number alone.
void AppendParameters(std::vector<uint8_t>& data, const GroupFunctionParameters& parameters, const char* error) {
    // The count byte and the loop use the same capped number, so they agree when the list is
    // longer than 255.
    const size_t count = std::min(parameters.size(), kMaxCount);
    data.push_back(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const GroupFunctionParameter& parameter = parameters[i];
        data.push_back(parameter.field);
        // The stored type alone sets the width: a uint8_t of 5 takes one byte, a uint16_t of 5
        // takes two. The caller must therefore choose the type that the field has in the named
        // PGN.
        if (const auto* u8 = std::get_if<uint8_t>(&parameter.value)) {
            data.push_back(*u8);
        } else if (const auto* u16 = std::get_if<uint16_t>(&parameter.value)) {
            AppendU16(data, *u16);
        } else {
            LOG(ERROR) << error;
        }
    }
}

// The attribute lets the GetMessage methods end without a return statement. File and line are
// passed in so that the exception names the calling method's place and not this helper.
[[noreturn]] void NotParsed(const char* file, int line) {
    throw base::MessageParsingNotImplementedException("", file, line, "GetMessage");
}

}  // namespace

// --- request ----------------------------------------------------------------------------------

bool NmeaRequestGroupFunctionParser::CanParse(const CanRawMessage& raw) const {
    return HasFunctionCode(raw, NmeaRequestGroupFunction::kFunctionCode);
}

std::unique_ptr<NmeaRequestGroupFunction> NmeaRequestGroupFunctionParser::GetMessage(const CanRawMessage& raw) const {
    // Covers the fixed head only; the pairs are bounded later, as they are read.
    if (raw.data.size() < kRequestHeadSize) {
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<NmeaRequestGroupFunction>();
    CopyAddressing(raw, *message);
    // Starts after the function code, which is not checked again here, so callers are expected to
    // have asked CanParse first. The reads that follow must keep the wire order.
    PayloadReader reader(raw.data, 1);
    message->requestedPgn = reader.U24();
    message->transmissionInterval = reader.U32();
    message->transmissionIntervalOffset = reader.U16();
    const size_t count = reader.U8();
    message->requestedParameters = ReadParameters(Kind::Request, message->requestedPgn, count, reader);
    return message;
}

std::unique_ptr<CanRawMessage> NmeaRequestGroupFunctionParser::GetRawMessage(
    const NmeaRequestGroupFunction& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    // Set after CreateRawMessage so that it replaces any destination the message carries.
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    raw->transferMethod = CanRawMessage::kFastPacket;
    raw->priority = 3;
    raw->data.push_back(NmeaRequestGroupFunction::kFunctionCode);
    AppendPgn(raw->data, message.requestedPgn);
    // Four interval bytes and two offset bytes. The message's own transmissionInterval and
    // transmissionIntervalOffset are not used, so values set there do not reach the bus.
    raw->data.insert(raw->data.end(), 6, 0xFF);  // no change of interval or offset
    AppendParameters(raw->data, message.requestedParameters, "Unknown type in requestedParameters!");
    return raw;
}

// --- command ----------------------------------------------------------------------------------

bool NmeaCommandGroupFunctionParser::CanParse(const CanRawMessage& raw) const {
    return HasFunctionCode(raw, NmeaCommandGroupFunction::kFunctionCode);
}

std::unique_ptr<NmeaCommandGroupFunction> NmeaCommandGroupFunctionParser::GetMessage(const CanRawMessage& raw) const {
    if (raw.data.size() < kCommandHeadSize) {
        throw base::BadRawMessageException();
    }
    auto message = std::make_unique<NmeaCommandGroupFunction>();
    CopyAddressing(raw, *message);
    PayloadReader reader(raw.data, 1);
    message->commandedPgn = reader.U24();
    // Not stored in the message, but it must be stepped over or it would be taken for the pair
    // count.
    reader.Skip(1);  // priority setting
    const size_t count = reader.U8();
    message->commandedParameters = ReadParameters(Kind::Command, message->commandedPgn, count, reader);
    return message;
}

std::unique_ptr<CanRawMessage> NmeaCommandGroupFunctionParser::GetRawMessage(
    const NmeaCommandGroupFunction& message) const {
    // Unlike a request, a command keeps the destination of its message, so the caller must set it.
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->transferMethod = CanRawMessage::kFastPacket;
    raw->priority = 3;
    raw->data.push_back(NmeaCommandGroupFunction::kFunctionCode);
    AppendPgn(raw->data, message.commandedPgn);
    raw->data.push_back(0xFF);  // priority: no change
    AppendParameters(raw->data, message.commandedParameters, "Unknown type in commandedParameters!");
    return raw;
}

// --- acknowledgement --------------------------------------------------------------------------

bool NmeaAcknowledgeGroupFunctionParser::CanParse(const CanRawMessage& raw) const {
    return HasFunctionCode(raw, NmeaAcknowledgeGroupFunction::kFunctionCode);
}

std::unique_ptr<NmeaAcknowledgeGroupFunction> NmeaAcknowledgeGroupFunctionParser::GetMessage(
    const CanRawMessage&) const {
    NotParsed(__FILE__, __LINE__);
}

std::unique_ptr<CanRawMessage> NmeaAcknowledgeGroupFunctionParser::GetRawMessage(
    const NmeaAcknowledgeGroupFunction& message) const {
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->transferMethod = CanRawMessage::kFastPacket;
    raw->priority = 3;
    raw->data.push_back(NmeaAcknowledgeGroupFunction::kFunctionCode);
    AppendPgn(raw->data, message.acknowledgedPgn);
    // PGN error 4 with interval/priority error 1 gives 0x14. The cast drops whatever the shift
    // moves above bit 7, so the upper code needs no mask.
    raw->data.push_back(
        static_cast<uint8_t>((message.pgnErrorCode & 0x0F) | (message.transmissionIntervalPriorityErrorCode << 4)));
    const size_t count = std::min(message.parameterErrorCodes.size(), kMaxCount);
    raw->data.push_back(static_cast<uint8_t>(count));
    // Codes 0, 3, 5 are written as the count 3, then 0x30 and 0x05. With an odd count the upper
    // half of the last byte stays 0, and the count tells the receiver to ignore it.
    for (size_t i = 0; i < count; i += 2) {
        uint8_t packed = message.parameterErrorCodes[i] & 0x0F;
        if (i + 1 < count) {
            packed = static_cast<uint8_t>(packed | (message.parameterErrorCodes[i + 1] & 0x0F) << 4);
        }
        raw->data.push_back(packed);
    }
    return raw;
}

// --- PGN list ---------------------------------------------------------------------------------

std::unique_ptr<NmeaPgnListGroupFunction> NmeaPgnListGroupFunctionParser::GetMessage(const CanRawMessage&) const {
    NotParsed(__FILE__, __LINE__);
}

std::unique_ptr<CanRawMessage> NmeaPgnListGroupFunctionParser::GetRawMessage(
    const NmeaPgnListGroupFunction& message) const {
    LOG(TRACE) << "Creating NmeaPgnListGroupFunction message.";
    // The transfer method is left as the message has it, so a caller whose list does not fit a
    // single frame must choose a suitable one beforehand.
    std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    raw->priority = 6;
    raw->data.reserve(1 + 3 * message.pgnList.size());
    raw->data.push_back(message.functionCode);
    // No count is written; the receiver gets the number of PGNs from the payload length, so two
    // PGNs make 7 bytes and an empty list leaves the function code alone.
    for (const uint32_t pgn : message.pgnList) {
        AppendPgn(raw->data, pgn);
    }
    return raw;
}

}  // namespace qel::core::n2k
