/*
 * Turns the marker's presence at construction into a one-way flag: _done starts true when there is
 * nothing to remove, and Execute sets it at the first available announcement, after which it
 * returns at once.
 */
#include "core/processors/device_used_processor.h"

#include <easylogging++.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "base/gateway/service_provider_message.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

DeviceUsedProcessor::DeviceUsedProcessor(std::weak_ptr<CoreServiceProvider> coreServiceProvider,
                                         std::string markerFile)
    : _coreServiceProvider(std::move(coreServiceProvider)), _markerFile(std::move(markerFile)) {
    try {
        _done = !std::filesystem::exists(_markerFile);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error reading is_not_used: " << e.what();
        // A path that cannot be checked counts as no marker, so Execute will not try to remove it.
        _done = true;
    }
}

std::string DeviceUsedProcessor::GetName() const {
    return "Device used processor";
}

void DeviceUsedProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (_done || !message) {
        return;
    }
    const auto announcement = std::dynamic_pointer_cast<msg::ServiceProviderMessage>(message->message);
    if (!announcement || !announcement->available) {
        return;
    }
    // Set before the removal, so a failure is logged once and not repeated with each later
    // announcement; a marker that survives is found again by the next processor constructed.
    _done = true;
    try {
        std::filesystem::remove(_markerFile);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error handling is_not_used file: " << e.what();
    }
}

}  // namespace qel::core::processors
