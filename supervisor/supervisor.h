// The administration daemon's central object: builds the administration WebSocket server and the
// settings files, keeps the supervisor mode and the product information, and runs the mode check,
// which also keeps the connection to qel's internal API up.
// Its Start runs the daemon's loop until Stop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/product_info.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "base/websocket/iserver.h"
#include "supervisor/arvelo_configuration_manager.h"
#include "supervisor/graphics_package.h"
#include "supervisor/isupervisor_mode.h"
#include "supervisor/key_value_file.h"
#include "supervisor/license_loader.h"
#include "supervisor/maintenance.h"
#include "supervisor/network_settings.h"
#include "supervisor/qel/i_qel_internal_api_client.h"
#include "supervisor/supervisor_constants.h"
#include "supervisor/supervisor_mode.h"
#include "supervisor/usb/usb_handler.h"
#include "supervisor/ws/login_throttle.h"

namespace qel::supervisor {

namespace ws {
class SupervisorWebsocket;
}  // namespace ws

class Supervisor : public std::enable_shared_from_this<Supervisor>, public ISupervisorMode {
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
        // Where qel's internal API is reached.
        std::string qelTarget = kQelInternalApiTarget;
        // How failed log-ins slow down the next ones.
        ws::LoginThrottlePolicy logIn;
        // How long a page of a unit with a password may stay without logging in.
        std::chrono::milliseconds logInDeadline = kLogInDeadline;
    };

    explicit Supervisor(Options options);
    Supervisor() : Supervisor(Options()) {}
    ~Supervisor();

    // Wires the components, starts connecting to qel and starts the mode check. Once, before Start.
    void Init();
    // Serves until Stop; false at once when the port cannot be opened.
    bool Start();
    // Stops the mode check and the loop, so that Start returns.
    void Stop();

    SupervisorMode GetMode() const override { return _mode; }
    // Stores, logs and announces the mode to every client, also when it does not change.
    void SetMode(SupervisorMode mode) override;

    // The project information of the installed graphics package and of the one before the last
    // factory reset; null when the file is missing, unreadable or not JSON (the last is logged).
    nlohmann::json GetGraphicsProjectInfo() const;
    nlohmann::json GetPreviousGraphicsProjectInfo() const;
    // Replaces the previous project information file by `text`.
    void SetPreviousGraphicsProjectInfo(const std::string& text) const;

    // The licence notices of the unit's software, gathered anew.
    nlohmann::json GetLicenseInfo() const { return LicenseLoader::GetLicenseInfo(GetLicenseSources()); }
    LicenseSources GetLicenseSources() const { return LicenseSources::Under(_root); }

    const KeyValueFile& GetSupervisorSettings() const { return _supervisorSettings; }
    const base::ProductInfo& GetProductInfo() const { return _productInfo; }
    const std::shared_ptr<ws::SupervisorWebsocket>& GetWebsocket() const { return _websocket; }
    const std::shared_ptr<usb::UsbHandler>& GetUsbHandler() const { return _usbHandler; }
    const std::shared_ptr<ArveloConfigurationManager>& GetConfigurationManager() const { return _configurationManager; }

    // The administration tasks; made by Init.
    const NetworkSettings& GetNetworkSettings() const { return *_networkSettings; }
    const GraphicsPackage& GetGraphicsPackage() const { return *_graphicsPackage; }
    const Maintenance& GetMaintenance() const { return *_maintenance; }
    // Where the uploaded configuration file is stored.
    std::string GetConfigurationDirectory() const { return _root + kConfigurationDirectory; }
    // The graphics package a USB stick offers, as the USB status names it; empty when none.
    std::string GetUsbGraphicsPath() const;

private:
    void _ModeCheck();
    void _MakeTasks();
    void _LogMissingSettingsFiles() const;
    nlohmann::json _ReadProjectInfo(const std::string& path, const char* errorText) const;

    std::shared_ptr<base::uv::Loop> _loop;
    std::string _root;
    std::shared_ptr<ws::SupervisorWebsocket> _websocket;
    std::shared_ptr<usb::UsbHandler> _usbHandler;
    SupervisorMode _mode = SupervisorMode::DEFAULT;
    std::shared_ptr<ArveloConfigurationManager> _configurationManager;
    KeyValueFile _supervisorSettings;
    std::shared_ptr<base::uv::Timer> _modeTimer;
    std::string _qelTarget;
    std::shared_ptr<qel::QelInternalApiClient> _client;
    std::unique_ptr<NetworkSettings> _networkSettings;
    std::unique_ptr<GraphicsPackage> _graphicsPackage;
    std::unique_ptr<Maintenance> _maintenance;
    base::ProductInfo _productInfo;
};

}  // namespace qel::supervisor
