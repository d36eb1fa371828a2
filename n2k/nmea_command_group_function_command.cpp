#include "n2k/nmea_command_group_function_command.h"

#include "core/icommunicator.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_node_information.h"
#include "core/n2k/proprietary_header.h"
#include "n2k/iso_name.h"
#include "n2k/link_answers.h"
#include "n2k/nmea_bus_membership.h"

#include <easylogging++.h>

#include <utility>
#include <vector>

namespace qel::n2k {

using core::n2k::GroupFunctionParameter;

void NmeaCommandGroupFunctionCommand::Execute(const core::n2k::CanRawMessage& raw) {
    const std::unique_ptr<core::n2k::NmeaCommandGroupFunction> command = GetMessage(raw);
    LOG(TRACE) << "NmeaCommandGroupFunction command executing.";
    const bool addressed = IsAddressed(command->destinationAddress);

    switch (command->commandedPgn) {
        case core::n2k::NmeaAddressClaim::kPgn:
            _CommandAddressClaim(*command);
            break;
        case core::n2k::NmeaHeartbeat::kPgn:
            if (addressed) {
                // The heartbeat's interval is fixed.
                std::vector<uint8_t> codes;
                for (const GroupFunctionParameter& parameter : command->commandedParameters) {
                    LOG(DEBUG) << "Commanded parameters for heartbeat" << static_cast<unsigned>(parameter.field);
                    codes.push_back(kParameterNotSupported);
                }
                SendGroupFunctionAcknowledgement(_communicator, command->sourceAddress, command->commandedPgn,
                                                 kRequestOrCommandNotSupported, kGroupFunctionAcknowledge, std::move(codes));
            }
            break;
        case core::n2k::kProprietaryPgn:
        case core::n2k::NmeaConfigurationInformation::kPgn:
            if (addressed) {
                SendGroupFunctionAcknowledgement(_communicator, command->sourceAddress, command->commandedPgn,
                                                 kAccessDenied, kGroupFunctionAcknowledge);
            }
            break;
        default:
            if (addressed) {
                SendGroupFunctionAcknowledgement(_communicator, command->sourceAddress, command->commandedPgn,
                                                 kPgnNotSupported, kGroupFunctionAcknowledge);
            }
            break;
    }
}

void NmeaCommandGroupFunctionCommand::_CommandAddressClaim(const core::n2k::NmeaCommandGroupFunction& command) {
    LOG(TRACE) << "Commanded PGN_NMEA_ISO_ADRESS_CLAIM - Parameter Count: " << command.commandedParameters.size();
    std::vector<uint8_t> codes;
    bool nameHandled = false;
    for (const GroupFunctionParameter& parameter : command.commandedParameters) {
        if (parameter.field != 3 && parameter.field != 4 && parameter.field != 8) {
            codes.push_back(kParameterNotSupported);
            continue;
        }
        const uint8_t value = ExpectValue<uint8_t>(parameter.value);
        codes.push_back(kGroupFunctionAcknowledge);
        const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock();
        if (!membership) {
            continue;
        }
        nameHandled = true;
        IsoName name = membership->GetIsoName();
        if (parameter.field == 3) {
            LOG(INFO) << "Got Command group function to change Device Instance Lower to: "
                      << static_cast<unsigned>(value);
            if (value != (name.deviceInstance & 0x07)) {
                name.deviceInstance = static_cast<uint8_t>((value & 0x07) | (name.deviceInstance & 0xF8));
            }
        } else if (parameter.field == 4) {
            LOG(INFO) << "Got Command group function to change Device Instance Upper to: "
                      << static_cast<unsigned>(value);
            if (value != (name.deviceInstance >> 3)) {
                name.deviceInstance = static_cast<uint8_t>((name.deviceInstance & 0x07) | (value << 3));
            }
        } else {
            LOG(INFO) << "Got Command group function to change System Instance to: " << static_cast<unsigned>(value);
            if (value != name.systemInstance) {
                name.systemInstance = value;
            }
        }
        membership->SetIsoName(name);
    }
    // Acknowledged to the sender whether the command was addressed or sent to every node.
    SendGroupFunctionAcknowledgement(_communicator, command.sourceAddress, command.commandedPgn, kGroupFunctionAcknowledge,
                                     kGroupFunctionAcknowledge, std::move(codes));
    if (nameHandled) {
        if (const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock()) {
            membership->SendAddressClaim();
        }
    }
}

}  // namespace qel::n2k
