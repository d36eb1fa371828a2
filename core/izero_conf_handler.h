// mDNS publishing and browsing, as the core starts and stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel::core {

// One service to publish: from a graphics package's service file or added by a component.
struct ZeroConfHandlerConfigEntry {
    std::string name;                     // service instance name
    std::string type;                     // DNS-SD service type, such as "_arvelo-api._tcp"
    uint16_t port = 0;
    std::vector<std::string> txtRecords;  // TXT strings such as "version=0.0.1", in order
};

// One resolved service instance found by browsing.
struct BrowseServiceResult {
    std::string address;  // dotted IPv4 or IPv6 text
    std::string type;
    std::string hostName;
    std::string domain;
    std::string name;
    uint16_t port = 0;
    int interface = 0;  // index of the network interface it was found on
    bool isIpv6 = false;
};

// What a browser's success function wants: keep browsing, or be removed after the current pass.
enum class BrowseContinuation : int32_t {
    Continue = 0,
    Stop = 1,
};

using BrowseSuccessFunction = std::function<BrowseContinuation(const BrowseServiceResult&)>;
using BrowseFailureFunction = std::function<BrowseContinuation(const std::string&)>;

class IZeroConfHandler {
public:
    using BrowseSuccess = BrowseSuccessFunction;
    using BrowseFailure = BrowseFailureFunction;

    virtual ~IZeroConfHandler() = default;

    // Arms the first publication; may throw ZeroConfException.
    virtual void Start() = 0;
    // Withdraws every publication and stops browsing.
    virtual void Stop() = 0;
    // Withdraws everything and publishes again, reading the service files anew (after the first load).
    virtual void ReloadConfigs() = 0;
    // Adds a service to publish, kept across reloads, and republishes.
    virtual void AddConfigEntry(const ZeroConfHandlerConfigEntry& entry) = 0;
    // Registers a browser for a service type. The success function is called on the browse worker
    // thread, never on the loop thread, with each resolved instance.
    virtual void AddServiceBrowser(const std::string& key, const std::string& serviceType,
                                   BrowseSuccessFunction success, BrowseFailureFunction failure) = 0;
};

}  // namespace qel::core
