/*
 * Overwrites the unit's production data with the values of a received frame. Execute decodes
 * before it touches the shared ProductionData, so a frame that fails to decode changes nothing.
 * The save must stay last, after all the fields have been assigned.
 */
#include "core/n2k/arvelo_production_params_command.h"

#include "core/production_data.h"

namespace qel::core::n2k {

ArveloProductionParamsCommand::ArveloProductionParamsCommand(std::weak_ptr<ProductionData> productionData)
    : _productionData(std::move(productionData)) {}

void ArveloProductionParamsCommand::Execute(const CanRawMessage& raw) {
    const std::unique_ptr<ArveloProductionParams> params = GetMessage(raw);
    const std::shared_ptr<ProductionData> productionData = _productionData.lock();
    // With the production data gone, the decoded values are dropped.
    if (!productionData) {
        return;
    }
    // ArveloBootloadingMessageCommand fills its replies from a ProductionData too; where both hold
    // the same object, its next reply carries the new values.
    productionData->serialNumber = params->serialNumber;
    productionData->productCode = params->productCode;
    productionData->productVersion = params->productVersion;
    productionData->securityCode = params->securityCode;
    productionData->pukCode = params->pukCode;
    productionData->productionDate = params->productionDate;
    productionData->batchNumber = params->batchNumber;
    productionData->laminateVersion = params->laminateVersion;
    productionData->componentVersion = params->componentVersion;
    productionData->channelArmament = params->channelArmament;
    productionData->numberOfChannels = params->numberOfChannels;
    productionData->unitArmament = params->unitArmament;
    // A failed save is logged by the production data; the values stay in memory.
    productionData->SaveProductionData();
}

}  // namespace qel::core::n2k
