#include "supervisor/usb/usb_handler.h"

#include <easylogging++.h>
#include <uv.h>

#include <utility>

namespace qel::supervisor::usb {

UsbHandler::UsbHandler(std::shared_ptr<base::uv::Loop> loop, std::string watchedFolder, StatusLoader loadStatus)
    : _loop(std::move(loop)), _watchedFolder(std::move(watchedFolder)), _loadStatus(std::move(loadStatus)) {}

UsbHandler::~UsbHandler() {
    if (_watch && !_watch->Closing()) {
        _watch->Close();
    }
}

void UsbHandler::Init(std::weak_ptr<IUsbInfoBroadcast> server) {
    _server = std::move(server);
    _InitFileEventNotifier();
}

void UsbHandler::_InitFileEventNotifier() {
    auto watch = _loop->Resource<base::uv::FsEvent>();
    if (!watch) {
        return;
    }
    watch->OnEvent([this](const std::string& fileName, int events) { OnUsbFolderEvent(fileName, events); });
    watch->OnError([](int status, const std::string& /*text*/) { LOG(ERROR) << "ERROR:" << status; });
    const int rc = watch->Start(_watchedFolder);
    if (rc != 0) {
        LOG(ERROR) << "Cannot watch the USB folder " << _watchedFolder << ": " << uv_strerror(rc)
                   << "; USB changes are not announced.";
        watch->Close();
        return;
    }
    _watch = std::move(watch);
}

UsbStatus UsbHandler::LoadStatus() const {
    return _loadStatus ? _loadStatus() : UsbStatus();
}

void UsbHandler::OnUsbFolderEvent(const std::string& fileName, int events) {
    LOG(TRACE) << fileName << " " << events;
    if (const std::shared_ptr<IUsbInfoBroadcast> server = _server.lock()) {
        server->BroadcastUsbInfo();
    }
}

}  // namespace qel::supervisor::usb
