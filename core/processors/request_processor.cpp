/*
 * Sets the isRequest flag on the envelope and leaves the carried message alone; a null envelope is
 * ignored.
 */
#include "core/processors/request_processor.h"

namespace qel::core::processors {

std::string RequestProcessor::GetName() const {
    return "Set request flag true";
}

void RequestProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (message) {
        message->isRequest = true;
    }
}

}  // namespace qel::core::processors
