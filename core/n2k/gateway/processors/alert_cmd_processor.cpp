/*
 * Translates two kinds of core alert message into bus messages and hands them to the communicator.
 * The type of the incoming message selects the branch: an acknowledgement is copied into an
 * NmeaAlertResponse, an enable or disable into a command group function with two field and value
 * pairs. Nothing is stored between calls, and no answer from the bus is awaited here.
 */
#include "core/n2k/gateway/processors/alert_cmd_processor.h"

#include "base/gateway/alert_bus_acknowledge_message.h"
#include "base/gateway/alert_bus_enable_disable_message.h"
#include "core/icommunicator.h"
#include "core/n2k/iso_name_codec.h"
#include "core/n2k/nmea_alert_messages.h"
#include "core/n2k/nmea_group_function.h"

#include <easylogging++.h>

namespace qel::core::n2k::gateway::processors {

namespace msg = base::gateway::messages;

namespace {

// Alert Response's command to acknowledge.
constexpr uint8_t kAcknowledge = 0;

}  // namespace

std::string AlertCmdProcessor::GetName() const {
    return "Alert Cmd";
}

void AlertCmdProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    // The shared pointer is held until the method returns, so the bus interface cannot be
    // destroyed between reading its ISO name and sending.
    const std::shared_ptr<ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    // The cast also gives null for a null message, which then matches neither branch and is
    // dropped without a log line.
    if (const auto acknowledge = std::dynamic_pointer_cast<msg::AlertBusAcknowledgeMessage>(message)) {
        auto response = std::make_unique<NmeaAlertResponse>();
        response->destinationAddress = acknowledge->destinationAddress;
        response->alertId = acknowledge->alertId;
        // Packs two 4-bit values into one byte, type in the low half and category in the high
        // half: type 2 with category 1 gives 0x12. Higher bits of either input are cut off, so
        // they cannot spill into the other half.
        response->typeAndCategory =
            static_cast<uint8_t>((acknowledge->alertType & 0x0F) | (acknowledge->alertCategory & 0x0F) << 4);
        response->alertSystem = acknowledge->alertSystem;
        response->alertSubSystem = acknowledge->alertSubSystem;
        response->dataSourceNetworkName = IsoNameFromNumber(acknowledge->dataSourceNetworkName);
        response->dataSourceInstance = acknowledge->dataSourceInstance;
        response->dataSourceIndexSource = acknowledge->dataSourceIndexSource;
        response->alertOccurrenceNumber = acknowledge->alertOccurrenceNumber;
        // The acknowledging party is this node itself, so the name comes from the communicator and
        // not from the core's message.
        response->acknowledgeSourceName = IsoNameFromNumber(communicator->GetIsoName());
        response->responseCommand = kAcknowledge;
        LOG(TRACE) << "Acknowleding alert " << acknowledge->alertId;
        communicator->Send(std::move(response));
    } else if (const auto enable = std::dynamic_pointer_cast<msg::AlertBusEnableDisableMessage>(message)) {
        LOG(TRACE) << "Enable/disable alert " << enable->alertId;
        auto command = std::make_unique<NmeaCommandGroupFunction>();
        command->destinationAddress = enable->destinationAddress;
        command->commandedPgn = NmeaAlertConfiguration::kPgn;
        // The first pair names the alert, the second carries the new control value for it.
        command->commandedParameters.push_back({kAlertIdField, enable->alertId});
        command->commandedParameters.push_back({kAlertControlField, enable->alertControl});
        communicator->Send(std::move(command));
    }
}

}  // namespace qel::core::n2k::gateway::processors
