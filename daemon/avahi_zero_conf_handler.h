// mDNS publishing and browsing through the Avahi daemon.
//
// Publishing: two seconds after Start every service of the graphics package's service files and
// every entry added with AddConfigEntry is published, on an Avahi threaded poll (a thread of its
// own). ReloadConfigs withdraws everything and publishes anew; Stop withdraws everything.
// Browsing: a timer on the loop starts browse passes on a worker thread; a pass browses and
// resolves each registered service type in turn for two seconds and hands every resolved
// instance to the browser's success function (on the worker thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/izero_conf_handler.h"
#include "daemon/avahi_library.h"

namespace qel::base::uv {
class Loop;
class Timer;
}  // namespace qel::base::uv

namespace qel::daemon {

// The publishing state, handed to the Avahi callbacks as their user data.
struct MDNSHandlerConfig {
    std::vector<core::ZeroConfHandlerConfigEntry> entries;  // names change in place on collisions
    std::vector<AvahiEntryGroup*> groups;                   // entry groups of the current client
    IAvahiLibrary* avahi = nullptr;
};

// One registered browser.
struct BrowseInstance {
    AvahiClient* client = nullptr;  // the client of the pass browsing for it, during that browse only
    std::string serviceType;
    core::BrowseContinuation continuation = core::BrowseContinuation::Continue;
    core::BrowseSuccessFunction success;
    core::BrowseFailureFunction failure;  // kept with the browser; nothing calls it
    std::string key;
    IAvahiLibrary* avahi = nullptr;
};

class AvahiZeroConfHandler : public core::IZeroConfHandler,
                             public std::enable_shared_from_this<AvahiZeroConfHandler> {
public:
    struct Options {
        std::string serviceDirectory;           // the graphics package's services when empty
        std::shared_ptr<base::uv::Loop> loop;   // the default loop when null
        uint64_t delayedStartMs = 2000;
        uint64_t browseFirstMs = 5000;
        uint64_t browseRepeatMs = 5000;
        std::chrono::milliseconds browseDuration{2000};  // per registered browser and pass
    };

    // On the Avahi client library and the default loop.
    AvahiZeroConfHandler();
    AvahiZeroConfHandler(std::shared_ptr<IAvahiLibrary> avahi, Options options);
    ~AvahiZeroConfHandler() override;

    AvahiZeroConfHandler(const AvahiZeroConfHandler&) = delete;
    AvahiZeroConfHandler& operator=(const AvahiZeroConfHandler&) = delete;

    void Start() override;
    void Stop() override;
    void ReloadConfigs() override;
    void AddConfigEntry(const core::ZeroConfHandlerConfigEntry& entry) override;
    void AddServiceBrowser(const std::string& key, const std::string& serviceType,
                           core::BrowseSuccessFunction success, core::BrowseFailureFunction failure) override;

private:
    friend class AvahiZeroConfHandlerProbe;  // drives the timer handlers in tests

    void _LoadConfig();
    void _UnloadConfig();
    void _DelayedStartTimerEvent();
    void _BrowseTimerEvent();
    bool _BrowseLoop();
    void _BrowseOne(BrowseInstance& instance);

    static void _AvahiCallback(AvahiClient* client, AvahiClientState state, void* userData);
    static void _AvahiCreateService(AvahiClient* client, MDNSHandlerConfig* config, bool rename);
    static void _AvahiGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userData);
    static void _BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags flags, void* userData);
    static void _BrowseResolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                        AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                        const char* type, const char* domain, const char* hostName,
                                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                        AvahiLookupResultFlags flags, void* userData);

    std::shared_ptr<IAvahiLibrary> _avahi;
    std::shared_ptr<base::uv::Loop> _loop;
    std::string _serviceDirectory;
    std::chrono::milliseconds _browseDuration;

    uint64_t _delayedStart;
    bool _initialLoadDone = false;
    std::unique_ptr<MDNSHandlerConfig> _publishingState;
    std::vector<core::ZeroConfHandlerConfigEntry> _addedEntries;
    AvahiThreadedPoll* _threadedPoll = nullptr;
    AvahiClient* _client = nullptr;
    // Keyed by service type; the loop thread adds, the browse worker reads and removes, each under
    // the mutex, which is never held while a browse runs.
    std::multimap<std::string, std::shared_ptr<BrowseInstance>> _browsers;
    std::mutex _browsersMutex;
    std::shared_ptr<base::uv::Timer> _delayedStartTimer;
    std::shared_ptr<base::uv::Timer> _browseTimer;
    std::future<bool> _browsePass;
    uint64_t _browseFirst;
    uint64_t _browseRepeat;
};

}  // namespace qel::daemon
