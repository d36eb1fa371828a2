#include "supervisor/supervisor.h"

#include <easylogging++.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/json_input.h"
#include "base/safe_file_writer.h"
#include "supervisor/ws/supervisor_websocket.h"

namespace qel::supervisor {

Supervisor::Supervisor(Options options)
    : _loop(options.loop ? std::move(options.loop) : base::uv::Loop::GetDefault()),
      _root(std::move(options.root)),
      _websocket(std::make_shared<ws::SupervisorWebsocket>(
          _loop, ws::SupervisorWebsocket::Options{options.port, std::move(options.server), options.logIn,
                                                 options.logInDeadline})),
      _usbHandler(std::make_shared<usb::UsbHandler>(_loop, _root + kUsbDirectory,
                                                    [status = KeyValueFile(_root + kUsbStatusFile)] { return status.Load(); })),
      _configurationManager(std::make_shared<ArveloConfigurationManager>()),
      // It holds the administrator password's hash: for root's eyes only.
      _supervisorSettings(_root + kSupervisorSettingsFile, S_IRUSR | S_IWUSR),
      _qelTarget(std::move(options.qelTarget)),
      _productInfo(base::GetProductInfo(_root + base::kDeviceInfoFilePath)) {}

Supervisor::~Supervisor() {
    if (_modeTimer) {
        _modeTimer->Close();
    }
}

void Supervisor::Init() {
    _client = std::make_shared<qel::QelInternalApiClient>(
        kBootloaderInformationTimeoutMs, kNetListTimeoutMs,
        grpc::CreateChannel(_qelTarget, grpc::InsecureChannelCredentials()), kQelInternalApiPort);
    // Connected in the background from now on, so that the first call finds the connection made.
    _client->KeepConnected();
    _MakeTasks();
    _LogMissingSettingsFiles();
    _configurationManager->Init(_websocket, weak_from_this(), _client);
    _usbHandler->Init(_websocket);
    _websocket->Init(weak_from_this(), _usbHandler, _configurationManager, _client);
    _modeTimer = _loop->Resource<base::uv::Timer>();
    if (_modeTimer) {
        _modeTimer->OnTimer([this] { _ModeCheck(); });
        _modeTimer->Start(std::chrono::milliseconds{kModeCheckFirstMs}, std::chrono::milliseconds{kModeCheckRepeatMs});
    }
}

void Supervisor::_LogMissingSettingsFiles() const {
    // Said once here: the files are read again for every page, and their absence is normal.
    if (!_supervisorSettings.Exists()) {
        LOG(INFO) << "No administrator password is set (" << _supervisorSettings.GetPath()
                  << " is not there): the administration page needs no log-in.";
    }
    for (const char* file : {kWifiSettingsFile, kEthernetSettingsFile}) {
        const KeyValueFile settings(_root + file);
        if (!settings.Exists()) {
            LOG(INFO) << "No settings saved in " << settings.GetPath() << " yet: they read as empty.";
        }
    }
}

void Supervisor::_MakeTasks() {
    // The image's scripts are found on the search path; every absolute path lies below the root.
    const auto runner = std::make_shared<const ScriptRunner>();
    NetworkSettings::Paths network;
    network.wifiSettingsFile = _root + kWifiSettingsFile;
    network.ethernetSettingsFile = _root + kEthernetSettingsFile;
    network.wifiService = _root + network.wifiService;
    _networkSettings = std::make_unique<NetworkSettings>(network, runner);
    GraphicsPackage::Paths graphics;
    graphics.uploadFolder = _root + graphics.uploadFolder;
    _graphicsPackage = std::make_unique<GraphicsPackage>(graphics, runner, _client);
    _maintenance = std::make_unique<Maintenance>(Maintenance::Paths(), runner, _client);
}

std::string Supervisor::GetUsbGraphicsPath() const {
    const std::string path = KeyValueFile(_root + kUsbStatusFile).Get("GRAPHICS_PATH");
    // The stick is mounted below the root too.
    return path.empty() ? path : _root + path;
}

bool Supervisor::Start() {
    return _websocket->Start();
}

void Supervisor::Stop() {
    if (_modeTimer) {
        _modeTimer->Stop();
        _modeTimer->Close();
    }
    _loop->Stop();
}

void Supervisor::SetMode(SupervisorMode mode) {
    LOG(TRACE) << ModeSwitchText(mode);
    _mode = mode;
    ws::ModeChangeMessage message;
    message.mode = static_cast<uint8_t>(mode);
    _websocket->Broadcast(message);
}

void Supervisor::_ModeCheck() {
    if (_mode == SupervisorMode::UPDATING_FIRMWARE) {
        LOG(TRACE) << "UpdateMode check - UPDATING_FIRMWARE";
    }
    // Connects again within a second when qel closed the connection (idle, or restarted).
    if (_client) {
        _client->KeepConnected();
    }
}

nlohmann::json Supervisor::_ReadProjectInfo(const std::string& path, const char* errorText) const {
    // A save cut short by a power cut leaves the information in the ".new" or ".old" copy.
    std::ifstream file(path);
    for (const char* suffix : {".new", ".old"}) {
        if (file.is_open()) {
            break;
        }
        file = std::ifstream(path + suffix);
    }
    if (!file.is_open()) {
        return nullptr;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        return base::ParseJson(text.str());
    } catch (const std::exception&) {
        LOG(ERROR) << errorText;
    }
    return nullptr;
}

nlohmann::json Supervisor::GetGraphicsProjectInfo() const {
    return _ReadProjectInfo(_root + kGraphicsProjectInfoFile, "Error parsing graphics project info file.");
}

nlohmann::json Supervisor::GetPreviousGraphicsProjectInfo() const {
    return _ReadProjectInfo(_root + kPreviousGraphicsProjectInfoFile,
                            "Error parsing previous graphics project info file.");
}

void Supervisor::SetPreviousGraphicsProjectInfo(const std::string& text) const {
    // Replaced whole (new copy, sync, rename): a power cut leaves the old or the new information.
    base::SafeFileWriter writer(_root + kPreviousGraphicsProjectInfoFile, text);
    if (!writer.Save()) {
        LOG(ERROR) << "Could not store the previous graphics project information.";
    }
}

}  // namespace qel::supervisor
