#include "n2k/nmea_request_group_function_command.h"

#include "core/icommunicator.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_node_information.h"
#include "core/n2k/proprietary_header.h"
#include "n2k/iso_name.h"
#include "n2k/link_answers.h"
#include "n2k/nmea_bus_membership.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace qel::n2k {

namespace {

using core::n2k::GroupFunctionParameter;
using core::n2k::GroupFunctionText;
using core::n2k::GroupFunctionValue;

// A requested transmission interval the node cannot serve.
bool AsksForAnInterval(uint32_t interval) {
    return interval >= 1 && interval <= 9;
}

// 0 when the parameter matches the own NAME, 3 when not; fields that are not compared give 0.
uint8_t CompareWithName(const GroupFunctionParameter& parameter, const IsoName& name) {
    bool equal = true;
    switch (parameter.field) {
        case 1:
            equal = ExpectValue<uint32_t>(parameter.value) == name.identityNumber;
            break;
        case 2:
            equal = ExpectValue<uint16_t>(parameter.value) == name.manufacturerCode;
            break;
        case 3:
            equal = ExpectValue<uint8_t>(parameter.value) == (name.deviceInstance & 0x07);
            break;
        case 4:
            equal = ExpectValue<uint8_t>(parameter.value) == (name.deviceInstance >> 3);
            break;
        case 5:
            equal = ExpectValue<uint8_t>(parameter.value) == name.deviceFunction;
            break;
        case 6:
        case 10:
            break;
        case 7:
            equal = ExpectValue<uint8_t>(parameter.value) == name.deviceClass;
            break;
        case 8:
            equal = ExpectValue<uint8_t>(parameter.value) == name.systemInstance;
            break;
        case 9:
            equal = ExpectValue<uint8_t>(parameter.value) == name.industryGroup;
            break;
        default:
            LOG(TRACE) << "PGN_NMEA_COMPLEX_GROUP_FUNCTION_FAST_PACKET - Unknown field type? "
                       << static_cast<unsigned>(parameter.field);
            break;
    }
    return equal ? kGroupFunctionAcknowledge : kParameterOutOfRange;
}

bool TextEquals(const GroupFunctionValue& value, const core::n2k::NmeaProductInformation::Text& field) {
    const GroupFunctionText& text = ExpectValue<GroupFunctionText>(value);
    return std::equal(text.begin(), text.end(), field.begin(), field.end());
}

// Whether the parameter matches the product information record; fields 1 to 8 only.
bool MatchesProductInformation(const GroupFunctionParameter& parameter,
                               const core::n2k::NmeaProductInformation& record) {
    switch (parameter.field) {
        case 1:
            return ExpectValue<uint16_t>(parameter.value) == record.nmea2000Version;
        case 2:
            return ExpectValue<uint16_t>(parameter.value) == record.productCode;
        case 3:
            return TextEquals(parameter.value, record.modelId);
        case 4:
            return TextEquals(parameter.value, record.softwareVersionCode);
        case 5:
            return TextEquals(parameter.value, record.modelVersion);
        case 6:
            return TextEquals(parameter.value, record.modelSerialCode);
        case 7:
            return ExpectValue<uint8_t>(parameter.value) == record.certificationLevel;
        default:  // 8
            return ExpectValue<uint8_t>(parameter.value) == record.loadEquivalency;
    }
}

}  // namespace

void NmeaRequestGroupFunctionCommand::Execute(const core::n2k::CanRawMessage& raw) {
    const std::unique_ptr<core::n2k::NmeaRequestGroupFunction> request = GetMessage(raw);
    LOG(TRACE) << "Executing NmeaRequestGroupFunctionCommand! Requested pgn:" << request->requestedPgn;
    const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock();
    if (!membership) {
        return;
    }

    switch (request->requestedPgn) {
        case core::n2k::NmeaAddressClaim::kPgn:
            _RequestAddressClaim(*request, *membership);
            break;
        case core::n2k::NmeaPgnListGroupFunction::kPgn:
            _RequestPgnList(*request, raw.transferMethod, *membership);
            break;
        case core::n2k::NmeaProductInformation::kPgn:
            _RequestProductInformation(*request, *membership);
            break;
        case core::n2k::kProprietaryPgn:
            if (IsAddressed(request->destinationAddress)) {
                if (AsksForAnInterval(request->transmissionInterval)) {
                    _AcknowledgeIfAddressed(*request, kAccessDenied, kIntervalNotSupported);
                } else {
                    SendDummyReply(_communicator);
                }
            }
            break;
        case core::n2k::NmeaHeartbeat::kPgn:
        case core::n2k::NmeaConfigurationInformation::kPgn:
            _AcknowledgeIfAddressed(*request, kAccessDenied,
                                    AsksForAnInterval(request->transmissionInterval) ? kIntervalNotSupported
                                                                                    : kGroupFunctionAcknowledge);
            break;
        default:
            _AcknowledgeIfAddressed(*request, kPgnNotSupported, kGroupFunctionAcknowledge);
            break;
    }
}

void NmeaRequestGroupFunctionCommand::_RequestAddressClaim(const core::n2k::NmeaRequestGroupFunction& request,
                                                           NmeaBusMembership& membership) {
    std::vector<uint8_t> codes;
    codes.reserve(request.requestedParameters.size());
    for (const GroupFunctionParameter& parameter : request.requestedParameters) {
        codes.push_back(CompareWithName(parameter, membership.GetIsoName()));
    }
    if (std::all_of(codes.begin(), codes.end(), [](uint8_t code) { return code == kGroupFunctionAcknowledge; })) {
        // Sent whatever the claim state: a node that failed claims 254 again.
        membership.SendAddressClaim();
    } else {
        _AcknowledgeIfAddressed(request, kGroupFunctionAcknowledge, kGroupFunctionAcknowledge, std::move(codes));
    }
}

void NmeaRequestGroupFunctionCommand::_RequestPgnList(const core::n2k::NmeaRequestGroupFunction& request,
                                                      uint32_t transferMethod, NmeaBusMembership& membership) {
    if (request.requestedParameters.empty()) {
        membership.SendTransmitPgnList(request.sourceAddress, transferMethod);
        membership.SendReceivePgnList(request.sourceAddress, transferMethod);
        return;
    }
    // Each list asked for is sent once, however many parameters name it.
    std::vector<uint8_t> codes;
    bool transmitSent = false;
    bool receiveSent = false;
    for (const GroupFunctionParameter& parameter : request.requestedParameters) {
        if (parameter.field != 1) {
            continue;
        }
        const uint8_t list = ExpectValue<uint8_t>(parameter.value);
        if (list == core::n2k::NmeaPgnListGroupFunction::kTransmitList) {
            if (!std::exchange(transmitSent, true)) {
                membership.SendTransmitPgnList(request.sourceAddress, transferMethod);
            }
        } else if (list == core::n2k::NmeaPgnListGroupFunction::kReceiveList) {
            if (!std::exchange(receiveSent, true)) {
                membership.SendReceivePgnList(request.sourceAddress, transferMethod);
            }
        } else {
            codes.push_back(kParameterOutOfRange);
        }
    }
    if (!codes.empty()) {
        _AcknowledgeIfAddressed(request, kGroupFunctionAcknowledge, kGroupFunctionAcknowledge, std::move(codes));
    }
}

void NmeaRequestGroupFunctionCommand::_RequestProductInformation(const core::n2k::NmeaRequestGroupFunction& request,
                                                                 NmeaBusMembership& membership) {
    if (request.requestedParameters.empty()) {
        SendProductInformation(_communicator, membership);
        return;
    }
    // One answer per request, however many of its parameters match.
    std::vector<uint8_t> codes;
    bool matched = false;
    for (const GroupFunctionParameter& parameter : request.requestedParameters) {
        if (parameter.field < 1 || parameter.field > 8) {
            continue;
        }
        if (MatchesProductInformation(parameter, membership.GetProductInformation())) {
            matched = true;
        } else {
            codes.push_back(kParameterOutOfRange);
        }
    }
    if (matched) {
        SendProductInformation(_communicator, membership);
    }
    if (!codes.empty()) {
        _AcknowledgeIfAddressed(request, kGroupFunctionAcknowledge, kGroupFunctionAcknowledge, std::move(codes));
    }
}

void NmeaRequestGroupFunctionCommand::_AcknowledgeIfAddressed(const core::n2k::NmeaRequestGroupFunction& request,
                                                              uint8_t pgnError, uint8_t intervalError,
                                                              std::vector<uint8_t> codes) {
    if (IsAddressed(request.destinationAddress)) {
        SendGroupFunctionAcknowledgement(_communicator, request.sourceAddress, request.requestedPgn, pgnError,
                                         intervalError, std::move(codes));
    }
}

}  // namespace qel::n2k
