// The unit's store of user-visible settings, as the core sees it.
#pragma once

#include <memory>

namespace qel::core {

class IZeroConfHandler;
namespace ws {
class IWebsocket;
}  // namespace ws

class ISettings {
public:
    virtual ~ISettings() = default;

    // Timer entry: merges the settings received from the networked display when they changed.
    virtual void CheckGlobalSettings() = 0;
    // Wires the store to the web clients and the service browser and loads the local file.
    virtual void Init(std::weak_ptr<ws::IWebsocket> websocket, std::weak_ptr<IZeroConfHandler> zeroConfHandler) = 0;
};

}  // namespace qel::core
