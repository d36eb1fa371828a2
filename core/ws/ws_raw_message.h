// One message between the daemon and a page of the graphics package, as bytes, and its JSON text
// frame on the WebSocket of port 3000.
//
// A frame written by the daemon is compact, with its keys in this order:
//   {"data":[1,2,3],"messagecmd":0,"messagetype":16,"size":3}
// followed, before the closing brace, by ,"extradata":{...} when the message carries extra data
// (objects with their keys in ascending byte order, text written as UTF-8, not escaped).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_throttle.h"

namespace qel::base::websocket {
class IConnection;
}  // namespace qel::base::websocket

namespace qel::core::ws {

// Throttles of the log lines of frames the codec refuses, one per kind of refusal.
struct RefusedFrameLines {
    enum Kind : size_t { TooLong, NotJson, MissingMembers, NotBytes, NotNumbers, Unexpected, kCount };
    explicit RefusedFrameLines(std::chrono::steady_clock::duration period)
        : byKind(kCount, base::LogThrottle(period)) {}
    std::vector<base::LogThrottle> byKind;
};

class WsRawMessage {
public:
    // Results of BinaryToJson; anything but kConverted leaves no usable text.
    static constexpr int kConverted = 0;
    static constexpr int kEmptyBinary = 1;
    static constexpr int kTypeNotSendable = 2;
    static constexpr int kDataMissing = 3;
    static constexpr int kWriteFailed = 4;

    // The binary form: type, command, data size (16 bits, low byte first), then the data.
    static constexpr size_t kBinaryHeaderSize = 4;
    // The size field is 16 bits; a message with more data is not sent.
    static constexpr size_t kMaxDataSize = 0xFFFF;
    // A received frame is refused beyond these bounds, before it becomes a document many times its
    // size: its data are bytes written in decimal, so the largest message a page sends is a few
    // hundred kilobytes, and its other members are a handful of numbers.
    static constexpr size_t kMaxReceivedTextSize = 512 * 1024;
    static constexpr size_t kMaxReceivedElements = kMaxDataSize + 64;
    static constexpr size_t kMaxReceivedContainers = 64;

    WsRawMessage() = default;
    explicit WsRawMessage(uint8_t type, uint8_t cmd = 0) : messagetype(type), messagecmd(cmd) {}

    // Whether messages of this type may go to the pages: 0x10, 0x20, 0x22, 0x30, 0x31, 0x40, 0x51,
    // 0x52, 0x60 and 0x70. The types the pages send (0x11, 0x21, 0x32, 0x80) and unknown codes may not.
    static bool IsSendableType(uint8_t type);

    // Writes the frame text of a message in binary form with its extra data into `text`. Returns
    // kConverted, or one of the failure codes with `text` left empty (failures are logged, an empty
    // binary excepted). Never throws.
    static int BinaryToJson(const std::vector<uint8_t>& binary, const nlohmann::json& extra, std::string& text);

    // The frame text of this message; nothing when it cannot be written (type that may not be sent,
    // more than kMaxDataSize data bytes, extra data that is not valid UTF-8). Never throws.
    std::optional<std::string> GetDataToSend() const;

    // Fills type, command and data from a received frame and returns true. A frame that is not JSON,
    // not an object with "messagetype", "messagecmd", "size" and "data", or holds something other
    // than numbers and booleans in those is refused with an error log: false, and the message is
    // left at type 0, command 0, no data, which no parser accepts. "size", "extradata" and other
    // members are not read. Never throws.
    // With `lines`, the line of each kind of refused frame is written at most once per its period,
    // counting the others (a server passes its own for the frames its pages send); without, every one.
    bool JsonToBinary(std::string_view text, RefusedFrameLines* lines = nullptr);

    uint8_t messagetype = 0;
    uint8_t messagecmd = 0;
    // Null unless the message carries extra data.
    nlohmann::json extradata;
    std::vector<uint8_t> data;
    // The connection a received frame came from; empty for messages the daemon builds.
    std::shared_ptr<base::websocket::IConnection> client;
};

bool operator==(const WsRawMessage& left, const WsRawMessage& right);
bool operator!=(const WsRawMessage& left, const WsRawMessage& right);

// The parser registry's key of a web message: its type code.
inline uint32_t GetMessageKey(const WsRawMessage& raw) {
    return raw.messagetype;
}

}  // namespace qel::core::ws
