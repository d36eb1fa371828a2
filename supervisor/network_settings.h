// The unit's Wi-Fi and Ethernet settings as the administration page changes and shows them. The
// supervisor configures no interface itself: it stores the Wi-Fi settings in their key-value file
// and runs the image's Wi-Fi service and network tool, which apply the settings, check them and
// report addresses. The programs are started with fixed arguments only; what the page sends
// reaches the image through the Wi-Fi settings file alone. Wi-Fi keys are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "supervisor/admin_context.h"
#include "supervisor/key_value_file.h"
#include "supervisor/script_runner.h"

namespace qel::supervisor {

// A requested Wi-Fi set-up: "DISABLED", "HOTSPOT" (an access point of the unit's own) or "CLIENT"
// (joining another network).
struct WifiSettingsRequest {
    std::string wifiMode = "DISABLED";
    std::string hotspotSsid;
    std::string hotspotKey;
    std::string clientSsid;
    std::string clientKey;
    bool clientSsidHidden = false;
};

// The settings and addresses the page shows (message 0x21). Holds the stored Wi-Fi keys.
struct CurrentNetworkSettings {
    std::string wifiMode;
    std::string wifiIpAddress;
    std::string clientSsid;
    std::string clientKey;
    bool clientSsidHidden = false;
    std::string hotspotSsid;
    std::string hotspotKey;
    bool xnet2Enabled = false;
    std::string ethernetMode;
    std::string ethernetIpAddress;

    AdminMessage ToMessage() const;
};

class NetworkSettings {
public:
    struct Paths {
        std::string wifiSettingsFile = "/var/lib/qel/wifisettings.cfg";
        std::string ethernetSettingsFile = "/var/lib/qel/ethernetsettings.cfg";
        // Restarted (argument "restart") to apply the Wi-Fi settings file.
        std::string wifiService = "/etc/init.d/qel-wifi";
        // Found on the search path; one argument names what to do.
        std::string networkTool = "qel-network-tool.sh";
    };

    // Ethernet modes of a change request.
    static constexpr uint8_t kEthernetXnet = 1;
    static constexpr uint8_t kEthernetDhcp = 2;
    // How long an Ethernet change is given to settle before its result is told.
    static constexpr std::chrono::milliseconds kEthernetSettleTime{5000};

    NetworkSettings(Paths paths, std::shared_ptr<const ScriptRunner> runner);
    NetworkSettings() : NetworkSettings(Paths(), std::make_shared<ScriptRunner>()) {}

    // The current settings, read from the files and the network tool. They carry the stored Wi-Fi
    // keys: the server gives them to logged-in clients only. Throws std::runtime_error("popen()
    // failed.") when a query cannot run.
    CurrentNetworkSettings ReadCurrentSettings() const;
    // The same as the message to send.
    AdminMessage GetCurrentSettings() const { return ReadCurrentSettings().ToMessage(); }

    // Applies `request` unless the supervisor is busy; answers the requester with Info 0x20
    // (applied) or 0x21 (failed; the Wi-Fi is then switched off) and the current settings.
    void ChangeWifi(IAdminContext& context, const WifiSettingsRequest& request) const;

    // Switches the Ethernet port (1: marine network, 2: DHCP, anything else: nothing) unless the
    // supervisor is busy; waits for it to settle and tells every client Info 0x23 (changed) or
    // 0x24 (failed) and the current settings.
    void ChangeEthernet(IAdminContext& context, uint8_t mode) const;

    // The Wi-Fi settings file's content for `request`: the keys of the requested mode only.
    static KeyValueFile::Map WifiSettingsMap(const WifiSettingsRequest& request);

    // "true" or "false" after leading white space; false for anything else.
    static bool ReadBooleanWord(const std::string& text);

private:
    int _RunTool(const std::string& command) const;
    std::string _QueryTool(const std::string& command) const;
    // Replaces the Wi-Fi settings file, readable by its owner only, as it holds the Wi-Fi keys.
    bool _SaveWifiSettings(const KeyValueFile::Map& settings) const;

    Paths _paths;
    std::shared_ptr<const ScriptRunner> _runner;
    KeyValueFile _wifiSettings;
    KeyValueFile _ethernetSettings;
};

}  // namespace qel::supervisor
