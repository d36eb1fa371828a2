#include "core/n2k/nmea_product_information_command.h"

#include "core/arvelo_device.h"
#include "core/nmea_device.h"
#include "core/service_provider.h"

#include <chrono>
#include <utility>

namespace qel::core::n2k {

NmeaProductInformationCommand::NmeaProductInformationCommand(std::weak_ptr<ServiceProvider> serviceProvider)
    : _serviceProvider(std::move(serviceProvider)) {}

NmeaProductInformationCommand::NmeaProductInformationCommand(std::weak_ptr<ParsingHandler> parsingHandler,
                                                             std::weak_ptr<ServiceProvider> serviceProvider)
    : BaseMessageCommand(std::move(parsingHandler)), _serviceProvider(std::move(serviceProvider)) {}

void NmeaProductInformationCommand::Execute(const CanRawMessage& raw) {
    const std::unique_ptr<NmeaProductInformation> information = GetMessage(raw);
    const std::shared_ptr<ServiceProvider> serviceProvider = _serviceProvider.lock();
    if (!serviceProvider) {
        return;
    }

    NmeaDevice& device = serviceProvider->GetOrCreateDevice(information->sourceAddress);
    device.address = information->sourceAddress;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (device.arveloDevice) {
        device.arveloDevice->timeStamp = now;
    }
    device.lastSeen = now;

    device.productInformationReceived = true;
    device.nmea2000Version = information->nmea2000Version;
    device.productCode = information->productCode;
    device.modelId = information->modelId;
    device.softwareVersionCode = information->softwareVersionCode;
    device.modelVersion = information->modelVersion;
    device.modelSerialCode = information->modelSerialCode;
    device.certificationLevel = information->certificationLevel;
    device.loadEquivalency = information->loadEquivalency;
}

}  // namespace qel::core::n2k
