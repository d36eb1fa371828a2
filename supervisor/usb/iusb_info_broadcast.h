// What the USB watch needs of the administration server: build the USB information message from
// the status file as it stands and send it to every connected client.
#pragma once

namespace qel::supervisor::usb {

class IUsbInfoBroadcast {
public:
    virtual ~IUsbInfoBroadcast() = default;
    virtual void BroadcastUsbInfo() = 0;
};

}  // namespace qel::supervisor::usb
