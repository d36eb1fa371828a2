// Watches the folder where the image's USB handling describes the stick in the slot (the status
// file "qel-usb-status"), and at every change there has the administration server send every
// client the USB information anew. No USB state is kept here: the status file is read at every
// change and for every new client.
//
// The watch covers the folder itself, not its sub-folders. Several events for one change give
// several identical broadcasts. A folder that does not exist when the watch starts leaves the
// supervisor without change notifications; the USB information is still read for new clients.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/uv/fs_event.h"
#include "base/uv/loop.h"
#include "supervisor/usb/iusb_info_broadcast.h"
#include "supervisor/usb/usb_info.h"

namespace qel::supervisor::usb {

class UsbHandler {
public:
    // Reads the status file's settings; empty when the file is missing or unreadable.
    using StatusLoader = std::function<UsbStatus()>;

    UsbHandler(std::shared_ptr<base::uv::Loop> loop, std::string watchedFolder, StatusLoader loadStatus);
    ~UsbHandler();
    UsbHandler(const UsbHandler&) = delete;
    UsbHandler& operator=(const UsbHandler&) = delete;

    // Keeps the server (weakly) and starts the watch.
    void Init(std::weak_ptr<IUsbInfoBroadcast> server);

    // The status file as it stands now.
    UsbStatus LoadStatus() const;

    // The change handler: one broadcast per event while the server is there.
    void OnUsbFolderEvent(const std::string& fileName, int events);

    // Whether the folder is being watched.
    bool Watching() const { return _watch != nullptr; }

private:
    void _InitFileEventNotifier();

    std::weak_ptr<IUsbInfoBroadcast> _server;
    std::shared_ptr<base::uv::Loop> _loop;
    std::string _watchedFolder;
    StatusLoader _loadStatus;
    std::shared_ptr<base::uv::FsEvent> _watch;
};

}  // namespace qel::supervisor::usb
