// The NMEA 2000 group functions on PGN 126208: a request for a PGN with chosen field values
// (function code 0), a command that sets fields of a PGN (function code 1) and the acknowledgement
// of either (function code 2). Byte 0 of the payload is the function code, bytes 1-3 the PGN the
// group function names, low byte first.
//
// A parameter is a field number of the named PGN and its value; how many value bytes follow a
// field number on the wire depends on the named PGN (see the parsers).
#pragma once

#include "core/n2k/can_base_message.h"

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace qel::core::n2k {

constexpr uint32_t kGroupFunctionPgn = 126208;

// A fixed 32-byte text field, kept byte for byte with the sender's padding.
using GroupFunctionText = std::array<uint8_t, 32>;

// The value of one parameter: none, an 8-, 16- or 32-bit number, or a 32-byte text.
using GroupFunctionValue = std::variant<std::monostate, uint8_t, uint16_t, uint32_t, GroupFunctionText>;

struct GroupFunctionParameter {
    uint8_t field = 0;
    GroupFunctionValue value;

    bool operator==(const GroupFunctionParameter& other) const {
        return field == other.field && value == other.value;
    }
};

using GroupFunctionParameters = std::vector<GroupFunctionParameter>;

// Function code 0.
class NmeaRequestGroupFunction : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = kGroupFunctionPgn;
    static constexpr uint8_t kFunctionCode = 0;

    uint32_t GetPgn() const override { return kPgn; }

    uint32_t requestedPgn = 0;  // 24 bits on the wire
    // Milliseconds; 0xFFFFFFFF asks for no change.
    uint32_t transmissionInterval = 0xFFFFFFFF;
    uint16_t transmissionIntervalOffset = 0xFFFF;
    GroupFunctionParameters requestedParameters;
};

// Function code 1.
class NmeaCommandGroupFunction : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = kGroupFunctionPgn;
    static constexpr uint8_t kFunctionCode = 1;

    uint32_t GetPgn() const override { return kPgn; }

    uint32_t commandedPgn = 0;  // 24 bits on the wire
    GroupFunctionParameters commandedParameters;
};

// Function code 2. Error codes use 4 bits each: PGN error 0 acknowledge, 1 PGN not supported,
// 3 access denied, 4 request or command not supported; interval/priority error 0 acknowledge,
// 1 not supported; parameter error 0 acknowledge, 3 out of range, 5 not supported.
class NmeaAcknowledgeGroupFunction : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = kGroupFunctionPgn;
    static constexpr uint8_t kFunctionCode = 2;

    uint32_t GetPgn() const override { return kPgn; }

    uint32_t acknowledgedPgn = 0;  // 24 bits on the wire
    uint8_t pgnErrorCode = 0;
    std::vector<uint8_t> parameterErrorCodes;
    uint8_t transmissionIntervalPriorityErrorCode = 0;
};

// PGN 126464: a node's list of transmitted (function code 0) or received (1) PGNs.
class NmeaPgnListGroupFunction : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 126464;
    static constexpr uint8_t kTransmitList = 0;
    static constexpr uint8_t kReceiveList = 1;

    uint32_t GetPgn() const override { return kPgn; }

    uint8_t functionCode = kTransmitList;
    std::vector<uint32_t> pgnList;  // 24 bits each on the wire
};

}  // namespace qel::core::n2k
