// What the web commands and the bus commands use of the input/output status service of the
// switching modules.
#pragma once

#include <cstdint>
#include <memory>

namespace qel::core {
struct ArveloDevice;
}  // namespace qel::core

namespace qel::core::ws {

struct Subscriber;

class IArveloIoStatusService {
public:
    virtual ~IArveloIoStatusService() = default;

    // Sends the last known status of every channel of the active and requested modules to one page.
    virtual void SendAllChannelInfo(std::shared_ptr<Subscriber> subscriber) = 0;

    // A status report has refreshed one channel of the module record: the service keeps the record
    // in its module list under its unit id and shows the channel to the web clients.
    virtual void ProcessIoStatusReport(std::shared_ptr<ArveloDevice> device, uint8_t channelNumber) = 0;
};

}  // namespace qel::core::ws
