/*
 * Takes a decoded bootloader reply, updates the module record kept for it and posts a summary to
 * the core. Execute gets the device for the replying bus address from the service provider and
 * then picks the record: the address's own one, or for the multi-unit product code a sub-unit
 * found by unit byte. _EnrichDevice fills that record and hands the reply back, and the reply is
 * then copied into a BootloaderReply. The record is updated before the adapter is looked up, so it
 * stays current even when nothing can be posted.
 */
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_command.h"

#include "base/gateway/bootloader_reply.h"
#include "core/arvelo_device.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/nmea_device.h"
#include "core/service_provider.h"

#include <easylogging++.h>

#include <chrono>

namespace qel::core::n2k {

namespace msg = base::gateway::messages;

ArveloBootloadingMessageReplyCommand::ArveloBootloadingMessageReplyCommand(
    std::weak_ptr<ICommunicator> communicator, std::weak_ptr<ProductionData> productionData,
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter, std::weak_ptr<ServiceProvider> serviceProvider)
    : _communicator(std::move(communicator)),
      _productionData(std::move(productionData)),
      _coreAdapter(std::move(coreAdapter)),
      _serviceProvider(std::move(serviceProvider)) {}

void ArveloBootloadingMessageReplyCommand::Execute(const CanRawMessage& raw) {
    std::unique_ptr<ArveloBootloadingMessageReply> reply = GetMessage(raw);
    // This reference stays valid although the reply is moved into _EnrichDevice and back, because
    // only the owning pointer moves and the object it points to stays in place.
    const GlobalInformationPart& global = *reply->globalInformation;
    LOG(DEBUG) << " ###################################### Bootloader information ################################";
    // The cast makes the stream print a number; an 8-bit value would come out as a character.
    LOG(DEBUG) << "Arvelo id: " << static_cast<int>(reply->sourceUnit);
    LOG(DEBUG) << "Serial number: " << global.SerialNumber;
    LOG(DEBUG) << "ProductCode: " << global.ProductCode;

    // The locked pointer is held until Execute returns, so the provider cannot go away while the
    // device reference obtained from it is in use.
    const std::shared_ptr<ServiceProvider> serviceProvider = _serviceProvider.lock();
    if (!serviceProvider) {
        return;
    }
    NmeaDevice& device = serviceProvider->GetOrCreateDevice(reply->sourceAddress);
    device.address = reply->sourceAddress;
    // The address's record is created on the first reply, also for a multi-unit module, since the
    // unit records hang below it.
    if (!device.arveloDevice) {
        device.arveloDevice = std::make_shared<ArveloDevice>();
        device.arveloDevice->timeStamp = std::chrono::steady_clock::now();
    }

    if (global.ProductCode != ArveloBootloadingMessageReply::kMultiUnitProductCode) {
        reply = _EnrichDevice(device.arveloDevice, std::move(reply));
    } else {
        // The units behind one address each have a record of their own below the address's record.
        std::shared_ptr<ArveloDevice> unit = FindSubUnit(*device.arveloDevice, reply->sourceUnit);
        // Replies with unit bytes 3 and 4 from one address give two entries in subUnits, and a
        // second reply from unit 3 reuses the first of them.
        if (!unit) {
            unit = std::make_shared<ArveloDevice>();
            unit->unitId = reply->sourceUnit;
            unit->timeStamp = std::chrono::steady_clock::now();
            device.arveloDevice->subUnits.push_back(unit);
        }
        reply = _EnrichDevice(unit, std::move(reply));
    }
    LOG(INFO) << " ################################################################################################";

    auto posted = std::make_shared<msg::BootloaderReply>();
    auto& out = posted->bootloadingReply;
    out.set_bootloadersocketid(reply->bootloaderSocketId);
    // The arvsa field carries the unit byte; the bus address goes separately into sourceaddress.
    out.set_arvsa(reply->sourceUnit);
    out.set_masterengaged(reply->masterEngaged);
    out.set_mastercapable(reply->masterCapable);
    out.set_sourceaddress(reply->sourceAddress);
    auto* outGlobal = out.mutable_globalinformation();
    outGlobal->set_userapplicationversionmajor(global.UserApplicationVersionMajor);
    outGlobal->set_userapplicationversionminor(global.UserApplicationVersionMinor);
    outGlobal->set_productcode(global.ProductCode);
    outGlobal->set_serialnumber(global.SerialNumber);
    // The supervisor reads the module's CAN id from the network field.
    out.mutable_informationexchange()->set_network(reply->informationExchange->canId);

    if (const std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter = _coreAdapter.lock()) {
        adapter->SendToCore(std::move(posted));
    }
}

std::unique_ptr<ArveloBootloadingMessageReply> ArveloBootloadingMessageReplyCommand::_EnrichDevice(
    std::shared_ptr<ArveloDevice> device, std::unique_ptr<ArveloBootloadingMessageReply> reply) {
    LOG(DEBUG) << "Arvelo ID: " << static_cast<int>(reply->sourceUnit)
               << " has source address: " << static_cast<int>(reply->sourceAddress);
    device->sourceAddress = reply->sourceAddress;
    device->unitId = reply->sourceUnit;
    // Only the low 8 bits of the serial number are kept: 1000 is 0x3E8, which gives 0xE8, or 232.
    device->serialByte = static_cast<uint8_t>(reply->globalInformation->SerialNumber & 0xFF);
    device->productCode = reply->globalInformation->ProductCode;
    device->timeStamp = std::chrono::steady_clock::now();
    return reply;
}

}  // namespace qel::core::n2k
