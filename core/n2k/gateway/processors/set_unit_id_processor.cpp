#include "core/n2k/gateway/processors/set_unit_id_processor.h"

#include "base/gateway/set_unit_id.h"
#include "core/icommunicator.h"
#include "core/n2k/configuration/arvelo_configuration_message.h"

#include <easylogging++.h>

namespace qel::core::n2k::gateway::processors {

namespace msg = base::gateway::messages;

std::string SetUnitIdProcessor::GetName() const {
    return "Set unit id processor";
}

void SetUnitIdProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    const auto setUnitId = std::dynamic_pointer_cast<msg::SetUnitId>(message);
    if (!setUnitId) {
        return;
    }
    const auto& unit = setUnitId->unit;
    LOG(DEBUG) << "User change id on " << unit.serialnumber() << " new id is: " << unit.unitid();

    auto configuration = std::make_unique<ArveloConfigurationMessage>();
    configuration->sourceUnit = kOwnUnitByte;
    configuration->destinationUnit = kAllUnits;
    configuration->subId = ArveloConfigurationMessage::kSetUnitIdSubId;
    configuration->productCode = static_cast<uint8_t>(unit.productcode() & 0xFF);
    configuration->serialNumber = unit.serialnumber();
    configuration->entries[ArveloConfigurationMessage::kUnitIdKey] = {static_cast<uint8_t>(unit.unitid() & 0xFF)};

    if (const std::shared_ptr<ICommunicator> communicator = _communicator.lock()) {
        communicator->Send(std::move(configuration));
    }
}

}  // namespace qel::core::n2k::gateway::processors
