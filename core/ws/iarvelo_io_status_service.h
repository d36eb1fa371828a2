// What the web commands use of the input/output status service of the switching modules.
#pragma once

#include <memory>

namespace qel::core::ws {

struct Subscriber;

class IArveloIoStatusService {
public:
    virtual ~IArveloIoStatusService() = default;

    // Sends the last known status of every channel of the active and requested modules to one page.
    virtual void SendAllChannelInfo(std::shared_ptr<Subscriber> subscriber) = 0;
};

}  // namespace qel::core::ws
