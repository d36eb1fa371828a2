#include "supervisor/network_settings.h"

#include "supervisor/supervisor_constants.h"

#include <easylogging++.h>
#include <sys/stat.h>

#include <sstream>
#include <utility>

namespace qel::supervisor {

namespace {

constexpr const char* kDisabled = "DISABLED";
constexpr const char* kHotspot = "HOTSPOT";
constexpr const char* kClient = "CLIENT";

constexpr uint8_t kInfoWifiApplied = 0x20;
constexpr uint8_t kInfoWifiFailed = 0x21;
constexpr uint8_t kInfoEthernetChanged = 0x23;
constexpr uint8_t kInfoEthernetFailed = 0x24;

std::string _Value(const KeyValueFile::Map& settings, const char* key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
}

}  // namespace

NetworkSettings::NetworkSettings(Paths paths, std::shared_ptr<const ScriptRunner> runner)
    : _paths(std::move(paths)),
      _runner(std::move(runner)),
      // It holds the Wi-Fi keys: readable by its owner only, from the moment it is created. The
      // image's Wi-Fi service sources it with the shell, which must take every value literally.
      _wifiSettings(_paths.wifiSettingsFile, S_IRUSR | S_IWUSR, KeyValueFile::Quoting::Shell),
      _ethernetSettings(_paths.ethernetSettingsFile) {}

int NetworkSettings::_RunTool(const std::string& command) const {
    return _runner->Run({_paths.networkTool, command});
}

std::string NetworkSettings::_QueryTool(const std::string& command) const {
    return _runner->Capture({_paths.networkTool, command}).text;
}

bool NetworkSettings::ReadBooleanWord(const std::string& text) {
    std::istringstream stream(text);
    bool value = false;
    stream >> std::boolalpha >> value;
    return !stream.fail() && value;
}

KeyValueFile::Map NetworkSettings::WifiSettingsMap(const WifiSettingsRequest& request) {
    KeyValueFile::Map settings{{kWifiModeKey, request.wifiMode}};
    if (request.wifiMode == kHotspot) {
        settings[kHotspotSsidKey] = request.hotspotSsid;
        settings[kHotspotKeyKey] = request.hotspotKey;
    } else if (request.wifiMode == kClient) {
        settings[kClientSsidKey] = request.clientSsid;
        settings[kClientKeyKey] = request.clientKey;
        settings[kClientSsidHiddenKey] = request.clientSsidHidden ? "true" : "false";
    }
    return settings;
}

bool NetworkSettings::_SaveWifiSettings(const KeyValueFile::Map& settings) const {
    return _wifiSettings.Save(settings);
}

CurrentNetworkSettings NetworkSettings::ReadCurrentSettings() const {
    const KeyValueFile::Map wifi = _wifiSettings.Load();
    CurrentNetworkSettings current;
    current.wifiMode = _Value(wifi, kWifiModeKey);
    if (current.wifiMode == kHotspot) {
        current.wifiIpAddress = _QueryTool("get_wifi_hotspot_ip");
        LOG(INFO) << "Wifi hotspot address: " << current.wifiIpAddress;
    } else if (current.wifiMode == kClient) {
        current.wifiIpAddress = _QueryTool("get_wifi_client_ip");
        LOG(INFO) << "Wifi client address: " << current.wifiIpAddress;
    } else {
        current.wifiMode = kDisabled;
        current.wifiIpAddress = "(None)";
    }
    current.xnet2Enabled = ReadBooleanWord(_QueryTool("get_xnet2_enabled"));
    current.ethernetMode =
        _ethernetSettings.Get("mode") == "dhcp" ? "dhcp" : (current.xnet2Enabled ? "xnet2" : "xnet");
    current.ethernetIpAddress = _QueryTool("get_ethernet_ip");
    LOG(INFO) << "Ethernet address: " << current.ethernetIpAddress;
    current.clientSsid = _Value(wifi, kClientSsidKey);
    current.clientKey = _Value(wifi, kClientKeyKey);
    current.clientSsidHidden = _Value(wifi, kClientSsidHiddenKey) == "true";
    current.hotspotSsid = _Value(wifi, kHotspotSsidKey);
    current.hotspotKey = _Value(wifi, kHotspotKeyKey);
    return current;
}

AdminMessage CurrentNetworkSettings::ToMessage() const {
    AdminMessage message{admin_message::kCurrentNetworkSettings, nlohmann::json::object()};
    nlohmann::json& payload = message.payload;
    payload["wifimode"] = wifiMode;
    payload["wifiipaddress"] = wifiIpAddress;
    payload["clientssid"] = clientSsid;
    payload["clientkey"] = clientKey;
    payload["clientssidhidden"] = clientSsidHidden;
    payload["hotspotssid"] = hotspotSsid;
    payload["hotspotkey"] = hotspotKey;
    payload["xnet2enabled"] = xnet2Enabled;
    payload["ethernetmode"] = ethernetMode;
    payload["ethernetipaddress"] = ethernetIpAddress;
    return message;
}

void NetworkSettings::ChangeWifi(IAdminContext& context, const WifiSettingsRequest& request) const {
    LOG(INFO) << "Incoming message 'changeWifiSetting'.";
    if (context.GetMode() != SupervisorMode::DEFAULT) {
        return;
    }
    const ModeScope busy(context, SupervisorMode::CHANGING_WIFI_SETTINGS);

    KeyValueFile::Map settings = WifiSettingsMap(request);
    bool applied = false;
    if (!_SaveWifiSettings(settings)) {
        // Nothing was changed: the service keeps running with the settings it has.
        LOG(ERROR) << "Could not store the Wi-Fi settings; the Wi-Fi is left as it was.";
    } else {
        const int restart = _runner->Run({_paths.wifiService, "restart"});
        LOG(INFO) << "qel-wifi return value: " << restart;
        int check = 0;
        if (request.wifiMode == kHotspot) {
            check = _RunTool("check_hotspot_mode");
        } else if (request.wifiMode == kClient) {
            check = _RunTool("check_client_mode");
        }
        applied = restart == 0 && check == 0;
        if (!applied && request.wifiMode != kDisabled) {
            // Switch the Wi-Fi off rather than leave it half set up.
            settings[kWifiModeKey] = kDisabled;
            _SaveWifiSettings(settings);
            _runner->Run({_paths.wifiService, "restart"});
        }
    }
    context.SendToRequester(MakeInfoMessage(applied ? kInfoWifiApplied : kInfoWifiFailed));
    context.SendToRequester(GetCurrentSettings());
}

void NetworkSettings::ChangeEthernet(IAdminContext& context, uint8_t mode) const {
    LOG(INFO) << "User change Ethernet mode: " << static_cast<unsigned>(mode);
    if (context.GetMode() != SupervisorMode::DEFAULT) {
        return;
    }
    const ModeScope busy(context, SupervisorMode::CHANGE_ETHERNET_SETTINGS);

    int status = 0;
    if (mode == kEthernetXnet) {
        LOG(INFO) << "executing: qel-network-tool.sh enable_xnet";
        status = _RunTool("enable_xnet");
    } else if (mode == kEthernetDhcp) {
        LOG(INFO) << "executing: qel-network-tool.sh enable_dhcp";
        status = _RunTool("enable_dhcp");
    }
    LOG(INFO) << "Ethernet mode: " << static_cast<unsigned>(mode);
    _runner->Sleep(kEthernetSettleTime);

    if (status != 0) {
        LOG(INFO) << "Ethernet Mode change failed";
    } else {
        LOG(INFO) << "Ethernet Mode changed successfully";
    }
    context.Broadcast(MakeInfoMessage(status != 0 ? kInfoEthernetFailed : kInfoEthernetChanged));
    context.Broadcast(GetCurrentSettings());
}

}  // namespace qel::supervisor
