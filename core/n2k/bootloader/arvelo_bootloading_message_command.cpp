/*
 * Answers a bootloader-information request with a reply built from the unit's own production data.
 * Execute decodes the request, locks the production data and the communicator, fills a fresh reply
 * and gives it to the communicator. Parts of the reply not assigned here, such as the program
 * areas, go out with their initial values.
 */
#include "core/n2k/bootloader/arvelo_bootloading_message_command.h"

#include "core/icommunicator.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply.h"
#include "core/production_data.h"

namespace qel::core::n2k {

ArveloBootloadingMessageCommand::ArveloBootloadingMessageCommand(std::weak_ptr<ICommunicator> communicator,
                                                                 std::weak_ptr<ProductionData> productionData,
                                                                 std::weak_ptr<ServiceProvider> serviceProvider)
    : _communicator(std::move(communicator)),
      _productionData(std::move(productionData)),
      _serviceProvider(std::move(serviceProvider)) {}

void ArveloBootloadingMessageCommand::Execute(const CanRawMessage& raw) {
    const std::unique_ptr<ArveloBootloadingMessage> request = GetMessage(raw);
    const std::shared_ptr<ProductionData> productionData = _productionData.lock();
    const std::shared_ptr<ICommunicator> communicator = _communicator.lock();
    // Both are needed, one for the content and one for sending; if either is gone the request
    // stays unanswered.
    if (!productionData || !communicator) {
        return;
    }

    auto reply = std::make_unique<ArveloBootloadingMessageReply>();
    reply->sourceUnit = kOwnUnitByte;
    // The requester's unit byte and, below, its bus address become the reply's destination.
    reply->destinationUnit = request->sourceUnit;
    reply->bootloaderSocketId = request->bootloaderSocketId;
    reply->applicationType = ArveloBootloadingMessageReply::kDefaultApplicationType;
    reply->masterEngaged = false;
    reply->masterCapable = false;
    reply->destinationAddress = request->sourceAddress;

    // A new reply creates its four parts itself, so these pointers can be dereferenced without a
    // null check.
    GlobalInformationPart& global = *reply->globalInformation;
    global.ProductCode = productionData->productCode;
    global.ProductVersion = productionData->productVersion;
    global.ProductionDate = productionData->productionDate;
    global.SecurityCode = productionData->securityCode;
    global.SerialNumber = productionData->serialNumber;
    global.PukCode = productionData->pukCode;
    ProductionParameterParts& production = *reply->productionParameters;
    production.LaminateVersion = productionData->laminateVersion;
    // Two names change on the way: componentVersion becomes ComponentRevision and batchNumber
    // becomes ProductionNumber.
    production.ComponentRevision = productionData->componentVersion;
    production.ProductionNumber = productionData->batchNumber;
    reply->hardwareArmaments->UnitArmament = productionData->unitArmament;
    // The references global and production point into parts held by the reply, so they must not be
    // used after this move.
    communicator->Send(std::move(reply));
}

}  // namespace qel::core::n2k
