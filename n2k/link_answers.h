// What the link layer's answering commands (ISO requests, request and command group functions)
// send, each through the typed send of the bus interface while that is still there; a message for
// a bus interface that has gone is dropped without a log.
#pragma once

#include "base/base_message_command.h"
#include "core/icommunicator.h"
#include "core/n2k/nmea_group_function.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace qel::n2k {

class NmeaBusMembership;

// Error codes of the acknowledge group function.
constexpr uint8_t kGroupFunctionAcknowledge = 0;
constexpr uint8_t kPgnNotSupported = 1;
constexpr uint8_t kAccessDenied = 3;
constexpr uint8_t kRequestOrCommandNotSupported = 4;
constexpr uint8_t kIntervalNotSupported = 1;
constexpr uint8_t kParameterOutOfRange = 3;
constexpr uint8_t kParameterNotSupported = 5;

// The value of a group-function parameter of the kind its field needs; another kind stops the
// command with the error "Unexpected index".
template <typename T>
const T& ExpectValue(const core::n2k::GroupFunctionValue& value) {
    if (const T* typed = std::get_if<T>(&value)) {
        return *typed;
    }
    throw std::runtime_error("Unexpected index");
}

// A group function counts as addressed to this node when it is not sent to every node.
inline bool IsAddressed(uint8_t destination) {
    return destination != core::n2k::CanRawMessage::kGlobalAddress;
}

// Base of the answering commands of the link's own registry: each holds the bus interface and the
// bus membership weakly.
template <typename TMessage>
class LinkAnswerCommand : public base::BaseMessageCommand<TMessage, core::n2k::CanRawMessage> {
public:
    LinkAnswerCommand(std::weak_ptr<core::ICommunicator> communicator, std::weak_ptr<NmeaBusMembership> busMembership)
        : _communicator(std::move(communicator)), _busMembership(std::move(busMembership)) {}

protected:
    std::weak_ptr<core::ICommunicator> _communicator;
    std::weak_ptr<NmeaBusMembership> _busMembership;
};

// Sends the message if the bus interface is still there.
template <typename TMessage>
void SendIfAlive(const std::weak_ptr<core::ICommunicator>& communicator, std::unique_ptr<TMessage> message) {
    if (const std::shared_ptr<core::ICommunicator> link = communicator.lock()) {
        link->Send(std::move(message));
    }
}

// The answer to requests for the proprietary PGN 126720: unit bytes 0x0F (source) and 0xFF.
void SendDummyReply(const std::weak_ptr<core::ICommunicator>& communicator);

// The own product information, copied from the bus membership's record, to every node.
void SendProductInformation(const std::weak_ptr<core::ICommunicator>& communicator,
                            const NmeaBusMembership& busMembership);

// The ISO acknowledgement that turns down a request for `pgn` from `destination` (`controlByte`:
// NmeaIsoAcknowledgement::kNegativeAcknowledgement or kCannotRespond).
void SendIsoRefusal(const std::weak_ptr<core::ICommunicator>& communicator, uint8_t destination, uint32_t pgn,
                    uint8_t controlByte);

// An acknowledge group function (function code 2) for a PGN to one node.
void SendGroupFunctionAcknowledgement(const std::weak_ptr<core::ICommunicator>& communicator, uint8_t destination,
                                      uint32_t pgn, uint8_t pgnErrorCode, uint8_t intervalErrorCode,
                                      std::vector<uint8_t> parameterErrorCodes = {});

}  // namespace qel::n2k
