/*
 * Cuts the data of a received frame into key, value and flags by walking from one NUL to the next.
 * The size check comes first because data[0] is read directly; later positions may lie past the
 * end, which _FindNul, _Text and ByteOrZero each tolerate.
 */
#include "core/ws/system_write_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

#include <algorithm>

namespace qel::core::ws {

namespace {

// The position of the first NUL at or after `from`, or the data size when there is none.
size_t _FindNul(const std::vector<uint8_t>& data, size_t from) {
    if (from >= data.size()) {
        return data.size();
    }
    return static_cast<size_t>(std::find(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(), 0) -
                               data.begin());
}

std::string _Text(const std::vector<uint8_t>& data, size_t from, size_t to) {
    if (from >= to) {
        return {};
    }
    return std::string(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

std::unique_ptr<SystemWrite> SystemWriteMessageParser::GetMessage(const WsRawMessage& raw) const {
    RequireDataSize(raw, kMinDataSize);
    const std::vector<uint8_t>& data = raw.data;
    auto message = std::make_unique<SystemWrite>();

    const size_t keyEnd = _FindNul(data, 0);
    message->key = _Text(data, 0, keyEnd);

    // For 'a' 'b' 0 '7' 0 1 0, keyEnd is 2, the value runs from 3 to 4, override is read at 5 and
    // revert at 6. For 'a' 'b' 0 0 1 the value is empty at 3 and revert is read at 4.
    const size_t valueStart = data[0] == 0 ? 2 : keyEnd + 1;
    const size_t valueEnd = _FindNul(data, valueStart);
    message->value = _Text(data, valueStart, valueEnd);

    // The flags follow the value's NUL.
    if (message->value.empty()) {
        message->overrideFlag = false;
        message->revertFlag = ByteOrZero(data, valueEnd + 1) != 0;
    } else {
        message->overrideFlag = ByteOrZero(data, valueEnd + 1) != 0;
        message->revertFlag = ByteOrZero(data, valueEnd + 2) != 0;
    }
    return message;
}

std::unique_ptr<WsRawMessage> SystemWriteMessageParser::GetRawMessage(const SystemWrite&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
