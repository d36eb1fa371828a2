#include "supervisor/supervisor.h"

#include <easylogging++.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "supervisor/ws/supervisor_websocket.h"

namespace qel::supervisor {

Supervisor::Supervisor(Options options)
    : _loop(options.loop ? std::move(options.loop) : base::uv::Loop::GetDefault()),
      _root(std::move(options.root)),
      _websocket(std::make_shared<ws::SupervisorWebsocket>(
          _loop, ws::SupervisorWebsocket::Options{options.port, std::move(options.server)})),
      _wifiSettings(_root + kWifiSettingsFile),
      _ethernetSettings(_root + kEthernetSettingsFile),
      _supervisorSettings(_root + kSupervisorSettingsFile),
      _productInfo(base::GetProductInfo(_root + base::kDeviceInfoFilePath)) {}

Supervisor::~Supervisor() {
    if (_modeTimer) {
        _modeTimer->Close();
    }
}

void Supervisor::Init() {
    // The internal API client, the configuration manager and the USB handler join here with their
    // features.
    _websocket->Init(weak_from_this());
    _modeTimer = _loop->Resource<base::uv::Timer>();
    if (_modeTimer) {
        _modeTimer->OnTimer([this] { _ModeCheck(); });
        _modeTimer->Start(std::chrono::milliseconds{kModeCheckFirstMs}, std::chrono::milliseconds{kModeCheckRepeatMs});
    }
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
}

nlohmann::json Supervisor::_ReadProjectInfo(const std::string& path, const char* errorText) const {
    std::ifstream file(path);
    if (!file.is_open()) {
        return nullptr;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        return nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception&) {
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
    std::ofstream file(_root + kPreviousGraphicsProjectInfoFile, std::ios::out | std::ios::trunc | std::ios::binary);
    file << text;
}

void Supervisor::SaveWifiSettings(const KeyValueFile::Map& settings) const {
    _wifiSettings.Save(settings);
}

}  // namespace qel::supervisor
