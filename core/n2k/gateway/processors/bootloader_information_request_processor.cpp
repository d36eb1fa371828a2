/*
 * Converts one core request into one bootloader information message on the bus. The message type
 * is checked first and the bus interface second: a wrong type is logged as an error, a missing
 * interface ends the call silently.
 */
#include "core/n2k/gateway/processors/bootloader_information_request_processor.h"

#include "base/gateway/request_bootloader_information.h"
#include "core/icommunicator.h"
#include "core/n2k/arvelo_bootloading_message.h"

#include <easylogging++.h>

namespace qel::core::n2k::gateway::processors {

namespace msg = base::gateway::messages;

std::string BootloaderInformationRequestProcessor::GetName() const {
    return "NMEA2000 Bootloader request";
}

void BootloaderInformationRequestProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    // A null message fails this cast too and is reported as a wrong message.
    const auto request = std::dynamic_pointer_cast<msg::RequestBootloaderInformation>(message);
    if (!request) {
        LOG(ERROR) << "Wrong message in bootloader request";
        return;
    }
    const std::shared_ptr<ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    // To the module the request names; 255 asks every module.
    std::unique_ptr<ArveloBootloadingMessage> bootloader = MakeBootloaderInformationRequest();
    // Set after the factory call, so the address from the request replaces any destination the
    // factory chose.
    bootloader->destinationAddress = request->address;
    communicator->Send(std::move(bootloader));
}

}  // namespace qel::core::n2k::gateway::processors
