// Core command for the production parameters: the twelve values replace the unit's production data,
// which is saved at once.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/arvelo_production_params.h"
#include "core/n2k/can_raw_message.h"

#include <memory>

namespace qel::core {
class ProductionData;
}  // namespace qel::core

namespace qel::core::n2k {

class ArveloProductionParamsCommand : public base::BaseMessageCommand<ArveloProductionParams, CanRawMessage> {
public:
    explicit ArveloProductionParamsCommand(std::weak_ptr<ProductionData> productionData);

    // Every value is copied, the zeros of absent items included; the unit bytes are not looked at.
    void Execute(const CanRawMessage& raw) override;

private:
    std::weak_ptr<ProductionData> _productionData;
};

}  // namespace qel::core::n2k
