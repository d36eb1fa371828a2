// The administration daemon's central object: builds the administration WebSocket server and the
// settings files, keeps the supervisor mode and the product information, and runs the mode check.
// Its Start runs the daemon's loop until Stop.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/product_info.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "base/websocket/iserver.h"
#include "supervisor/key_value_file.h"
#include "supervisor/supervisor_constants.h"
#include "supervisor/supervisor_mode.h"

namespace qel::supervisor {

namespace ws {
class SupervisorWebsocket;
}  // namespace ws

class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    static constexpr int kModeCheckFirstMs = 100;
    static constexpr int kModeCheckRepeatMs = 1000;

    struct Options {
        // Put in front of every absolute path (see SupervisorEnvironment); empty on the unit.
        std::string root;
        uint16_t port = kWebsocketPort;
        // The loop; the default loop when null.
        std::shared_ptr<base::uv::Loop> loop;
        // The WebSocket transport; a server on the loop when null.
        std::shared_ptr<base::websocket::IServer> server;
    };

    explicit Supervisor(Options options);
    Supervisor() : Supervisor(Options()) {}
    ~Supervisor();

    // Wires the components and starts the mode check. Once, before Start.
    void Init();
    // Serves until Stop; false at once when the port cannot be opened.
    bool Start();
    // Stops the mode check and the loop, so that Start returns.
    void Stop();

    SupervisorMode GetMode() const { return _mode; }
    // Stores, logs and announces the mode to every client, also when it does not change.
    void SetMode(SupervisorMode mode);

    // The project information of the installed graphics package and of the one before the last
    // factory reset; null when the file is missing, unreadable or not JSON (the last is logged).
    nlohmann::json GetGraphicsProjectInfo() const;
    nlohmann::json GetPreviousGraphicsProjectInfo() const;
    // Replaces the previous project information file by `text`.
    void SetPreviousGraphicsProjectInfo(const std::string& text) const;

    // Replaces the whole Wi-Fi settings file.
    void SaveWifiSettings(const KeyValueFile::Map& settings) const;

    const KeyValueFile& GetWifiSettings() const { return _wifiSettings; }
    const KeyValueFile& GetEthernetSettings() const { return _ethernetSettings; }
    const KeyValueFile& GetSupervisorSettings() const { return _supervisorSettings; }
    const base::ProductInfo& GetProductInfo() const { return _productInfo; }
    const std::shared_ptr<ws::SupervisorWebsocket>& GetWebsocket() const { return _websocket; }

private:
    void _ModeCheck();
    nlohmann::json _ReadProjectInfo(const std::string& path, const char* errorText) const;

    std::shared_ptr<base::uv::Loop> _loop;
    std::string _root;
    std::shared_ptr<ws::SupervisorWebsocket> _websocket;
    SupervisorMode _mode = SupervisorMode::DEFAULT;
    KeyValueFile _wifiSettings;
    KeyValueFile _ethernetSettings;
    KeyValueFile _supervisorSettings;
    std::shared_ptr<base::uv::Timer> _modeTimer;
    base::ProductInfo _productInfo;
};

}  // namespace qel::supervisor
