// Parsers of the group functions (PGN 126208, told apart by the function code in byte 0) and of
// the PGN list (PGN 126464).
//
// Request (function code 0): bytes 1-3 the requested PGN, 4-7 the transmission interval, 8-9 the
// interval offset, 10 the number of pairs, then the pairs. Command (1): bytes 1-3 the commanded
// PGN, 4 the priority setting (not read; written 0xFF), 5 the number of pairs, then the pairs.
// Acknowledgement (2): bytes 1-3 the PGN, 4 the PGN error code (bits 0-3) and the interval/priority
// error code (bits 4-7), 5 the number of parameter error codes, then the codes two per byte, the
// first of each two in bits 0-3.
//
// Received pairs are decoded only for the PGNs whose fields the link layer answers on: the address
// claim (60928, requests and commands), the product information (126996, requests), the PGN list
// (126464, requests) and the heartbeat (126993, commands). For any other PGN the parameters stay
// empty whatever the count byte says. A frame whose pairs run past its end is malformed.
#pragma once

#include "base/base_message_parser.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_group_function.h"

#include <memory>

namespace qel::core::n2k {

class NmeaRequestGroupFunctionParser : public base::BaseMessageParser<NmeaRequestGroupFunction, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return kGroupFunctionPgn; }
    bool CanParse(const CanRawMessage& raw) const override;
    // Throws BadRawMessageException for fewer than 11 bytes or pairs past the end.
    std::unique_ptr<NmeaRequestGroupFunction> GetMessage(const CanRawMessage& raw) const override;
    // To 255 as a fast packet, priority 0; the interval and offset are written 0xFF (no change).
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaRequestGroupFunction& message) const override;
};

class NmeaCommandGroupFunctionParser : public base::BaseMessageParser<NmeaCommandGroupFunction, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return kGroupFunctionPgn; }
    bool CanParse(const CanRawMessage& raw) const override;
    // Throws BadRawMessageException for fewer than 6 bytes or pairs past the end.
    std::unique_ptr<NmeaCommandGroupFunction> GetMessage(const CanRawMessage& raw) const override;
    // To the message's destination as a fast packet, priority 0.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaCommandGroupFunction& message) const override;
};

class NmeaAcknowledgeGroupFunctionParser
    : public base::BaseMessageParser<NmeaAcknowledgeGroupFunction, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return kGroupFunctionPgn; }
    bool CanParse(const CanRawMessage& raw) const override;
    // Never received: throws MessageParsingNotImplementedException.
    std::unique_ptr<NmeaAcknowledgeGroupFunction> GetMessage(const CanRawMessage& raw) const override;
    // To the message's destination as a fast packet, priority 3.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaAcknowledgeGroupFunction& message) const override;
};

class NmeaPgnListGroupFunctionParser : public base::BaseMessageParser<NmeaPgnListGroupFunction, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return NmeaPgnListGroupFunction::kPgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // Never received: throws MessageParsingNotImplementedException.
    std::unique_ptr<NmeaPgnListGroupFunction> GetMessage(const CanRawMessage& raw) const override;
    // Destination and transfer method as in the message, priority 6: the function code, then each
    // PGN in 3 bytes.
    std::unique_ptr<CanRawMessage> GetRawMessage(const NmeaPgnListGroupFunction& message) const override;
};

}  // namespace qel::core::n2k
