#include "n2k/link_answers.h"

#include "core/n2k/arvelo_dummy_reply.h"
#include "core/n2k/nmea_group_function.h"
#include "core/n2k/nmea_iso_acknowledgement.h"
#include "core/n2k/nmea_node_information.h"
#include "n2k/nmea_bus_membership.h"

#include <utility>

namespace qel::n2k {

void SendDummyReply(const std::weak_ptr<core::ICommunicator>& communicator) {
    auto reply = std::make_unique<core::n2k::ArveloDummyReply>();
    reply->destinationAddress = core::n2k::CanRawMessage::kGlobalAddress;
    reply->transferMethod = core::n2k::CanRawMessage::kFastPacket;
    reply->sourceUnit = core::n2k::kNetListUnitByte;
    reply->destinationUnit = core::n2k::kAllUnits;
    SendIfAlive(communicator, std::move(reply));
}

void SendProductInformation(const std::weak_ptr<core::ICommunicator>& communicator,
                            const NmeaBusMembership& busMembership) {
    auto information = std::make_unique<core::n2k::NmeaProductInformation>(busMembership.GetProductInformation());
    information->destinationAddress = core::n2k::CanRawMessage::kGlobalAddress;
    information->transferMethod = core::n2k::CanRawMessage::kFastPacket;
    SendIfAlive(communicator, std::move(information));
}

void SendIsoRefusal(const std::weak_ptr<core::ICommunicator>& communicator, uint8_t destination, uint32_t pgn,
                    uint8_t controlByte) {
    auto refusal = std::make_unique<core::n2k::NmeaIsoAcknowledgement>();
    refusal->controlByte = controlByte;
    refusal->groupFunctionValue = 255;
    refusal->acknowledgedPgn = pgn;
    refusal->destinationAddress = destination;
    SendIfAlive(communicator, std::move(refusal));
}

void SendGroupFunctionAcknowledgement(const std::weak_ptr<core::ICommunicator>& communicator, uint8_t destination,
                                      uint32_t pgn, uint8_t pgnErrorCode, uint8_t intervalErrorCode,
                                      std::vector<uint8_t> parameterErrorCodes) {
    auto ack = std::make_unique<core::n2k::NmeaAcknowledgeGroupFunction>();
    ack->destinationAddress = destination;
    ack->transferMethod = core::n2k::CanRawMessage::kFastPacket;
    ack->acknowledgedPgn = pgn;
    ack->pgnErrorCode = pgnErrorCode;
    ack->transmissionIntervalPriorityErrorCode = intervalErrorCode;
    ack->parameterErrorCodes = std::move(parameterErrorCodes);
    SendIfAlive(communicator, std::move(ack));
}

}  // namespace qel::n2k
