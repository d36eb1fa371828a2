// mDNS publishing and browsing, as the core starts and stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qel::core {

// One service instance that a browse found and resolved.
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

// What a browser's success function asks of the handler: keep browsing at the next pass, or remove
// the browser at the end of the current pass.
enum class BrowseContinuation : int32_t {
    Continue = 0,
    Stop = 1,
};

class IZeroConfHandler {
public:
    using BrowseSuccess = std::function<BrowseContinuation(const BrowseServiceResult&)>;
    using BrowseFailure = std::function<BrowseContinuation(const std::string&)>;

    virtual ~IZeroConfHandler() = default;

    // Arms the first publication; may throw ZeroConfException.
    virtual void Start() = 0;
    // Withdraws every publication and stops browsing.
    virtual void Stop() = 0;
    // Registers a browser for a service type. A second registration under the same key and type,
    // while the first is still registered, has no effect. The success function is called on the
    // browse worker thread, not on the loop thread, once for every instance resolved in a pass.
    virtual void AddServiceBrowser(const std::string& key, const std::string& type, BrowseSuccess success,
                                   BrowseFailure failure) = 0;
};

}  // namespace qel::core
