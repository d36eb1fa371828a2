/*
 * Converts web messages between bytes and JSON text. On the way out, GetDataToSend lays type,
 * command, length and data into one byte vector, and BinaryToJson checks that vector and writes
 * the frame by hand. On the way in, JsonToBinary parses within bounds, brings each number down to
 * a byte through _ToByte and assigns the members only after the checks have passed. The two
 * directions are not symmetric: extra data is written but not read back, and only sending filters
 * by type. Failures come back as a code, false or nothing.
 */
#include "core/ws/ws_raw_message.h"

#include <easylogging++.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json_input.h"
#include "base/log_throttle.h"

namespace qel::core::ws {

namespace {

// "0x" and two hexadecimal digits. The log stream is shared between log lines, so no stream
// manipulators are used on it.
std::string _Hex(uint8_t value) {
    // The high four bits pick the first digit and the low four the second, so 7 gives "0x07".
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0x0F];
}

// The text to append to the line of `kind`: nothing without throttles, the count of the frames it
// stands for with them; none when the line is held back.
std::optional<std::string> _RefusedLine(RefusedFrameLines* lines, RefusedFrameLines::Kind kind) {
    if (lines == nullptr) {
        // An empty string is still a value, so a caller without throttles passes its if and logs
        // each refusal.
        return std::string();
    }
    // A count of 0 means that the line is held back; the empty optional then makes the caller skip
    // its log call. The vector holds kCount throttles, so a new kind has to stand before kCount in
    // the enum to be a valid index.
    const size_t times = lines->byKind[kind].Add();
    if (times == 0) {
        return std::nullopt;
    }
    return " (" + std::to_string(times) + " such frames since the last such line)";
}

// Null, {} and [] count as no extra data, and the frame then has no "extradata" key. A scalar,
// even 0 or false, counts and is written.
bool _HasExtraData(const nlohmann::json& extra) {
    if (extra.is_null()) {
        return false;
    }
    if (extra.is_object() || extra.is_array()) {
        return !extra.empty();
    }
    return true;
}

// A received number as a byte. Integers keep their low eight bits (256 gives 0, -1 gives 255);
// floating-point numbers are cut toward zero to an unsigned 32-bit number, saturating at both ends
// (negative gives 0, 2^32 and above give 0xFFFFFFFF), and keep its low eight bits; booleans give 1
// and 0. Nothing for any other JSON type.
std::optional<uint8_t> _ToByte(const nlohmann::json& value) {
    switch (value.type()) {
        // The JSON library stores parsed negative whole numbers as signed and the others as
        // unsigned, so both cases are needed. 300 arrives unsigned and gives 44, which is 300 -
        // 256.
        case nlohmann::json::value_t::number_integer:
            return static_cast<uint8_t>(value.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<uint8_t>(value.get<uint64_t>());
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            uint32_t whole = 0;
            // NaN and numbers outside the range are sorted out before the cast, because converting
            // them to an integer is undefined behaviour. 258.7 passes both tests, is cut to 258
            // and ends as byte 2.
            if (std::isnan(number) || number <= 0.0) {
                whole = 0;
            } else if (number >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
                whole = std::numeric_limits<uint32_t>::max();
            } else {
                whole = static_cast<uint32_t>(number);
            }
            return static_cast<uint8_t>(whole);
        }
        case nlohmann::json::value_t::boolean:
            return static_cast<uint8_t>(value.get<bool>() ? 1 : 0);
        default:
            return std::nullopt;
    }
}

}  // namespace

bool WsRawMessage::IsSendableType(uint8_t type) {
    // This lists what is allowed, so a new outgoing type is refused by BinaryToJson until its code
    // is added here.
    switch (type) {
        case 0x10:
        case 0x20:
        case 0x22:
        case 0x30:
        case 0x31:
        case 0x40:
        case 0x51:
        case 0x52:
        case 0x60:
        case 0x70:
            return true;
        default:
            return false;
    }
}

int WsRawMessage::BinaryToJson(const std::vector<uint8_t>& binary, const nlohmann::json& extra, std::string& text) {
    text.clear();
    if (binary.empty()) {
        return kEmptyBinary;
    }
    const uint8_t type = binary[0];
    if (!IsSendableType(type)) {
        LOG(ERROR) << "Invalid type was used upstreams from the CAN side:" << _Hex(type);
        return kTypeNotSendable;
    }
    // Command and size fall back to 0 when the header is cut short, so the log line below can
    // print them without reading past the end.
    const uint8_t cmd = binary.size() > 1 ? binary[1] : 0;
    const size_t size = binary.size() >= kBinaryHeaderSize ? static_cast<size_t>(binary[2] | binary[3] << 8) : 0;
    // The header length is tested first, because the unsigned subtraction would wrap for a shorter
    // binary. Bytes beyond the stated size are accepted but not written: a size of 2 followed by 5
    // data bytes gives a frame with two numbers.
    if (binary.size() < kBinaryHeaderSize || binary.size() - kBinaryHeaderSize < size) {
        LOG(ERROR) << "Data missing in upstream request from the CAN side"
                   << " binary0:" << static_cast<unsigned>(type) << " binary1:" << static_cast<unsigned>(cmd)
                   << " size:" << binary.size() << ":" << size;
        return kDataMissing;
    }
    try {
        std::string frame;
        // A data byte takes at most four characters, three digits and a comma, and 64 covers the
        // fixed keys and numbers. Extra data is not counted and may make the string grow.
        frame.reserve(64 + size * 4);
        frame += "{\"data\":[";
        for (size_t i = 0; i < size; ++i) {
            if (i != 0) {
                frame += ',';
            }
            frame += std::to_string(binary[kBinaryHeaderSize + i]);
        }
        frame += "],\"messagecmd\":";
        frame += std::to_string(cmd);
        frame += ",\"messagetype\":";
        frame += std::to_string(type);
        frame += ",\"size\":";
        frame += std::to_string(size);
        if (_HasExtraData(extra)) {
            frame += ",\"extradata\":";
            // Compact, keys in ascending byte order (the object type is an ordered map), UTF-8 not
            // escaped; text that is not valid UTF-8 throws.
            frame += extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        }
        frame += '}';
        text = std::move(frame);
        return kConverted;
    } catch (const std::exception& e) {
        LOG(ERROR) << "JSON parser failure: " << e.what();
        text.clear();
        return kWriteFailed;
    }
}

std::optional<std::string> WsRawMessage::GetDataToSend() const {
    try {
        // The length has to fit two bytes. 65536 would be stored as 0 and 0, and the frame would
        // go out with an empty data array.
        if (data.size() > kMaxDataSize) {
            LOG(ERROR) << "Web message of type " << _Hex(messagetype) << " has too much data to send: "
                       << data.size() << " bytes";
            return std::nullopt;
        }
        std::vector<uint8_t> binary;
        binary.reserve(kBinaryHeaderSize + data.size());
        binary.push_back(messagetype);
        binary.push_back(messagecmd);
        // Low byte first, as BinaryToJson reads it back: 300 data bytes are stored as 0x2C and
        // 0x01, and 0x2C | 0x01 << 8 is 300 again.
        binary.push_back(static_cast<uint8_t>(data.size() & 0xFF));
        binary.push_back(static_cast<uint8_t>(data.size() >> 8));
        binary.insert(binary.end(), data.begin(), data.end());
        std::string text;
        // The code can be dropped here, since BinaryToJson has logged the reason; its one unlogged
        // result, an empty binary, cannot occur with the header in place.
        if (BinaryToJson(binary, extradata, text) != kConverted) {
            return std::nullopt;
        }
        return text;
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what() << "\n";
        return std::nullopt;
    }
}

bool WsRawMessage::JsonToBinary(std::string_view text, RefusedFrameLines* lines) {
    // Reset before anything can fail, so that an object used for a second frame does not keep the
    // values of the first. The extra data and the client are left as they were.
    messagetype = 0;
    messagecmd = 0;
    data.clear();
    try {
        if (text.size() > kMaxReceivedTextSize) {
            if (const auto count = _RefusedLine(lines, RefusedFrameLines::TooLong)) {
                LOG(ERROR) << "Error parsing json in WsRawMessage: a frame of " << text.size()
                           << " bytes is longer than a web message can be" << *count;
            }
            return false;
        }
        nlohmann::json frame;
        // This inner try keeps parse failures apart from the Unexpected kind, so that each has its
        // own throttle and its own count.
        try {
            frame = base::ParseJson(text, {base::JsonBounds::kDefaultMaxDepth, kMaxReceivedElements, kMaxReceivedContainers});
        } catch (const std::exception& e) {
            if (const auto count = _RefusedLine(lines, RefusedFrameLines::NotJson)) {
                LOG(ERROR) << "Error parsing json in WsRawMessage: " << e.what() << *count;
            }
            return false;
        }
        // "size" has to be present, but its value is not compared with the data; the number of
        // data bytes follows from the elements alone.
        if (!frame.is_object() || !frame.contains("messagetype") || !frame.contains("messagecmd") ||
            !frame.contains("size") || !frame.contains("data")) {
            if (const auto count = _RefusedLine(lines, RefusedFrameLines::MissingMembers)) {
                LOG(ERROR) << "Message from web-client did not contain all json strings" << *count;
            }
            return false;
        }
        // "data" is an array; the elements of an object, a single number and nothing for null are
        // taken the same way.
        std::vector<uint8_t> bytes;
        const nlohmann::json& elements = frame.at("data");
        if (elements.is_array()) {
            bytes.reserve(elements.size());
        }
        for (const nlohmann::json& element : elements) {
            // One unusable element refuses the whole frame: [1,"2",3] ends at the string. The
            // bytes gathered so far are in a local vector, so the message itself still has no
            // data.
            const std::optional<uint8_t> byte = _ToByte(element);
            if (!byte) {
                if (const auto count = _RefusedLine(lines, RefusedFrameLines::NotBytes)) {
                    LOG(ERROR) << " Web socket data package doesn't only contain uint8_t  "
                               << "type must be number, but is " << element.type_name() << *count;
                }
                return false;
            }
            bytes.push_back(*byte);
        }
        const std::optional<uint8_t> type = _ToByte(frame.at("messagetype"));
        const std::optional<uint8_t> cmd = _ToByte(frame.at("messagecmd"));
        // Only the JSON type is checked here, not the range: a messagetype of 272 is accepted and
        // becomes 16, the low eight bits.
        if (!type || !cmd) {
            if (const auto count = _RefusedLine(lines, RefusedFrameLines::NotNumbers)) {
                LOG(ERROR) << "Message from web-client has a messagetype or messagecmd that is not a number" << *count;
            }
            return false;
        }
        // The members are assigned together, after the last check, so no refused frame leaves them
        // half filled.
        messagetype = *type;
        messagecmd = *cmd;
        data = std::move(bytes);
        return true;
    } catch (const std::exception& e) {
        // Not expected once the checks above have passed; the frame is dropped all the same.
        if (const auto count = _RefusedLine(lines, RefusedFrameLines::Unexpected)) {
            LOG(ERROR) << "Error parsing json in WsRawMessage: " << e.what() << *count;
        }
        messagetype = 0;
        messagecmd = 0;
        data.clear();
        return false;
    }
}

// Clients are compared as pointers, so two messages with the same bytes from different connections
// are not equal, nor are a received message with a client and a built one without.
bool operator==(const WsRawMessage& left, const WsRawMessage& right) {
    return left.messagetype == right.messagetype && left.messagecmd == right.messagecmd &&
           left.extradata == right.extradata && left.data == right.data && left.client == right.client;
}

bool operator!=(const WsRawMessage& left, const WsRawMessage& right) {
    return !(left == right);
}

}  // namespace qel::core::ws
