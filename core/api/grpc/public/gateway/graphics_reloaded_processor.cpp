/*
 * Resets the public API when a graphics reload is reported. The message serves only as a signal:
 * Execute checks its type, reads nothing from it and hands the work to the end point.
 */
#include "core/api/grpc/public/gateway/graphics_reloaded_processor.h"

#include <easylogging++.h>

#include "base/gateway/graphics_reloaded_message.h"
#include "core/api/grpc/public/api_end_point.h"

namespace qel::core::api::gateway {

namespace msg = base::gateway::messages;

GraphicsReloadedProcessor::GraphicsReloadedProcessor(std::weak_ptr<ApiEndPoint> endPoint)
    : _endPoint(std::move(endPoint)) {}

std::string GraphicsReloadedProcessor::GetName() const { return "Graphics Reloaded Processor"; }

void GraphicsReloadedProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    if (!std::dynamic_pointer_cast<msg::GraphicsReloadedMessage>(message)) {
        LOG(INFO) << "Message is not supported";
        return;
    }
    // The processor does not keep the end point alive; once that is gone there is nothing left to
    // reset.
    if (auto endPoint = _endPoint.lock()) {
        endPoint->ResetCallDataAndConfiguration();
    }
}

}  // namespace qel::core::api::gateway
