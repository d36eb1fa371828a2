/*
 * Publishes configured services over mDNS and looks for services of registered types, with the two
 * halves running on separate threads. For publishing, a delayed load gathers the entries and
 * creates a client whose state callback builds and commits entry groups; name collisions lead back
 * into the same building step with new names. For browsing, a repeating timer starts a worker pass
 * that gives each registered browser its own short-lived client and reports resolved instances
 * through its success function. The publishing state is shared with the Avahi thread without a
 * lock, so that thread is stopped before the state is replaced, while the browser list is guarded
 * by a mutex.
 */
#include "daemon/avahi_zero_conf_handler.h"

#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <easylogging++.h>

#include <exception>
#include <utility>

#include "base/scope_time_logger.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "core/zero_conf_exception.h"
#include "core/zero_conf_handler_config.h"

namespace qel::daemon {
namespace {

// Avahi keeps the entries of one group together; large packages are spread over several groups.
constexpr size_t kEntriesPerGroup = 20;
// Upper limit of one idle wait in the browse loop, and so roughly how far a browse can run past
// its duration. With the default 2000 ms an idle browse takes about 80 iterations.
constexpr int kBrowseIterationSleepMs = 25;

// A macro rather than a function, so that file, line and function name are those of the throwing
// statement.
#define QEL_ZERO_CONF_EXCEPTION(text) core::ZeroConfException((text), __FILE__, __LINE__, __func__)

// Avahi counts up a numeric suffix: "Printer" becomes "Printer #2", and after another collision
// "Printer #3". If the library returns null, the entry keeps its name.
void RenameToAlternative(core::ZeroConfHandlerConfigEntry& entry) {
    char* alternative = avahi_alternative_service_name(entry.name.c_str());
    if (alternative != nullptr) {
        entry.name = alternative;
        // The text was allocated by the library and has to go back through its own free function;
        // the entry holds a copy by now.
        avahi_free(alternative);
    }
}

// The caller owns the returned list and must free it. An entry without records yields null, which
// is how Avahi represents an empty list.
AvahiStringList* TxtRecordsOf(const core::ZeroConfHandlerConfigEntry& entry) {
    // The list is built back to front: Avahi sends the last added string first.
    AvahiStringList* list = nullptr;
    for (const std::string& record : entry.txtRecords) {
        list = avahi_string_list_add(list, record.c_str());
    }
    return list;
}

// Offers the service on all interfaces and both IP protocols, in the default domain and under this
// machine's own host name (the two null arguments). Returns the library's result, negative on
// failure.
int AddService(IAvahiLibrary& avahi, AvahiEntryGroup* group, const core::ZeroConfHandlerConfigEntry& entry,
               AvahiStringList* txt) {
    return avahi.EntryGroupAddServiceStrlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                            entry.name.c_str(), entry.type.c_str(), nullptr, nullptr, entry.port,
                                            txt);
}

// Clearing the list after the loop makes a second call harmless, which the collision path relies
// on: it frees the groups itself and then calls _AvahiCreateService, which does so again.
void FreeGroups(MDNSHandlerConfig& config) {
    for (AvahiEntryGroup* group : config.groups) {
        config.avahi->EntryGroupFree(group);
    }
    config.groups.clear();
}

}  // namespace

AvahiZeroConfHandler::AvahiZeroConfHandler() : AvahiZeroConfHandler(std::make_shared<AvahiLibrary>(), Options{}) {}

AvahiZeroConfHandler::AvahiZeroConfHandler(std::shared_ptr<IAvahiLibrary> avahi, Options options)
    : _avahi(std::move(avahi)),
      _loop(options.loop ? std::move(options.loop) : base::uv::Loop::GetDefault()),
      _serviceDirectory(options.serviceDirectory.empty() ? std::string(core::kZeroConfServiceDirectory)
                                                         : std::move(options.serviceDirectory)),
      _browseDuration(options.browseDuration),
      _delayedStart(options.delayedStartMs),
      _publishingState(std::make_unique<MDNSHandlerConfig>()),
      _browseFirst(options.browseFirstMs),
      _browseRepeat(options.browseRepeatMs) {
    // A raw pointer is enough here because the handler's shared _avahi keeps the library object
    // alive for as long as the state exists.
    _publishingState->avahi = _avahi.get();
}

AvahiZeroConfHandler::~AvahiZeroConfHandler() {
    // A running pass uses the browsers and the library: let it finish first.
    if (_browsePass.valid()) {
        _browsePass.wait();
    }
    // The publishing thread must not outlive the state it works on.
    _UnloadConfig();
    // Both timer callbacks capture this, so the timers are closed before the handler is gone.
    for (const std::shared_ptr<base::uv::Timer>& timer : {_browseTimer, _delayedStartTimer}) {
        if (timer) {
            timer->Close();
        }
    }
}

void AvahiZeroConfHandler::Start() {
    LOG(INFO) << "Starting ZeroConfHandler.";
    // A repeated call leaves the existing timer alone, so the initial load is not scheduled twice.
    if (_delayedStartTimer) {
        return;
    }
    LOG(TRACE) << "ZeroConfHandler - Creating delayed start timer for loading config.";
    _delayedStartTimer = _loop->Resource<base::uv::Timer>();
    if (!_delayedStartTimer) {
        throw QEL_ZERO_CONF_EXCEPTION("cannot create the delayed start timer");
    }
    _delayedStartTimer->OnTimer([this] { _DelayedStartTimerEvent(); });
    _delayedStartTimer->Start(std::chrono::milliseconds(_delayedStart));
}

void AvahiZeroConfHandler::_DelayedStartTimerEvent() {
    try {
        _LoadConfig();
        // Reached when _LoadConfig returns without throwing, which includes the case of no entries
        // at all. An entry added after such an empty load is therefore published at once through
        // ReloadConfigs.
        _initialLoadDone = true;
    } catch (const core::ZeroConfException& e) {
        LOG(ERROR) << e.what();
    }
}

// Expects that nothing is currently loaded, since it overwrites the entries and both handles. With
// no entries it returns before creating a poll or client, and _UnloadConfig relies on this when it
// takes an empty list to mean there is nothing to free.
void AvahiZeroConfHandler::_LoadConfig() {
    MDNSHandlerConfig& state = *_publishingState;
    // The list is rebuilt from the files and the added entries on each load, so names changed by
    // earlier collisions return to their configured form.
    state.entries = core::GetZeroConfHandlerConfig(_serviceDirectory);
    state.entries.insert(state.entries.end(), _addedEntries.begin(), _addedEntries.end());
    if (state.entries.empty()) {
        LOG(WARNING) << "No Avahi service config files found. Aborting Avahi publish...";
        return;
    }

    // Kept in the members at once, so that an unload frees whatever a failed load left behind.
    _threadedPoll = _avahi->ThreadedPollNew();
    if (_threadedPoll == nullptr) {
        throw QEL_ZERO_CONF_EXCEPTION("avahi_threaded_poll_new failed");
    }
    int error = 0;
    // Avahi calls the callback for the first time from inside this call, before _client is
    // assigned and before the poll thread runs. The entries must be complete by now, and the
    // callback has to use the client it is passed. AVAHI_CLIENT_NO_FAIL lets creation succeed
    // without a running daemon; the client then waits in the connecting state.
    _client = _avahi->ClientNew(_avahi->ThreadedPollGet(_threadedPoll), AVAHI_CLIENT_NO_FAIL, &_AvahiCallback,
                                _publishingState.get(), &error);
    if (_client == nullptr) {
        throw QEL_ZERO_CONF_EXCEPTION(std::string("avahi_client_new failed: ") + avahi_strerror(error));
    }
    if (_avahi->ThreadedPollStart(_threadedPoll) < 0) {
        throw QEL_ZERO_CONF_EXCEPTION("avahi_threaded_poll_start failed");
    }
}

// The order matters: stopping the thread first ensures that no callback runs during the teardown,
// and the client goes before the poll because it still has watches registered there. Must not run
// on the Avahi thread, which it waits for. A second call does nothing harmful, as both handles are
// null by then.
void AvahiZeroConfHandler::_UnloadConfig() {
    if (_publishingState->entries.empty()) {
        return;
    }
    if (_threadedPoll != nullptr) {
        LOG(TRACE) << "Calling avahi_threaded_poll_stop().";
        _avahi->ThreadedPollStop(_threadedPoll);
    }
    if (_client != nullptr) {
        LOG(TRACE) << "Calling avahi_client_free().";
        _avahi->ClientFree(_client);  // frees its entry groups, which withdraws the services
    }
    // The groups were already freed together with the client, so just the pointers are dropped;
    // calling FreeGroups here would free them twice.
    _publishingState->groups.clear();
    if (_threadedPoll != nullptr) {
        _avahi->ThreadedPollFree(_threadedPoll);
    }
    _client = nullptr;
    _threadedPoll = nullptr;
}

void AvahiZeroConfHandler::ReloadConfigs() {
    if (!_initialLoadDone) {
        LOG(TRACE) << "ZeroConfHandler - Skipping config reloading; initial config load not done yet.";
        return;
    }
    LOG(INFO) << "ZeroConfHandler - Reloading configs.";
    // Has to come before the load, which replaces the entries the Avahi thread may be reading and
    // overwrites the poll and client handles. If the load then fails, the error is logged and the
    // services stay withdrawn.
    _UnloadConfig();
    try {
        _LoadConfig();
    } catch (const core::ZeroConfException& e) {
        LOG(ERROR) << e.what();
    }
}

void AvahiZeroConfHandler::Stop() {
    LOG(INFO) << "Stopping ZeroConfHandler";
    _UnloadConfig();
    for (const std::shared_ptr<base::uv::Timer>& timer : {_browseTimer, _delayedStartTimer}) {
        if (timer) {
            timer->Stop();
            timer->Close();
        }
    }
    LOG(INFO) << "ZeroConfHandler Stopped";
}

void AvahiZeroConfHandler::AddConfigEntry(const core::ZeroConfHandlerConfigEntry& entry) {
    // Stored before the reload, and kept for all later ones. Before the initial load has been
    // done, ReloadConfigs returns early and the entry is picked up by the delayed load instead.
    // Duplicates are not filtered out.
    _addedEntries.push_back(entry);
    ReloadConfigs();
}

// ---------------------------------------------------------------- publishing (Avahi thread)

void AvahiZeroConfHandler::_AvahiCallback(AvahiClient* client, AvahiClientState state, void* userData) {
    if (client == nullptr) {
        LOG(ERROR) << "AvahiClient is null in AvahiCallback.";
        return;
    }
    auto* config = static_cast<MDNSHandlerConfig*>(userData);
    if (config == nullptr) {
        LOG(ERROR) << "Data is null in AvahiCallback.";
        return;
    }
    switch (state) {
        case AVAHI_CLIENT_S_REGISTERING:
            LOG(INFO) << "Avahi client registering (AVAHI_CLIENT_S_REGISTERING)";
            // While the host name is being registered, the services that refer to it are
            // withdrawn. The emptied groups stay in the list until the running state comes back
            // and _AvahiCreateService replaces them.
            for (AvahiEntryGroup* group : config->groups) {
                config->avahi->EntryGroupReset(group);
            }
            break;
        case AVAHI_CLIENT_S_RUNNING:
            LOG(INFO) << "AvahiClientState: AVAHI_CLIENT_S_RUNNING";
            // The running state can be entered more than once, for example after the host name has
            // changed, and each time everything is built anew. Passing false keeps the current
            // names, including those changed by an earlier collision.
            _AvahiCreateService(client, config, false);
            break;
        case AVAHI_CLIENT_S_COLLISION:
            LOG(INFO) << "Avahi client collision (AVAHI_CLIENT_S_COLLISION)";
            for (AvahiEntryGroup* group : config->groups) {
                config->avahi->EntryGroupReset(group);
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            LOG(ERROR) << "Avahi client failure (AVAHI_CLIENT_FAILURE): "
                       << avahi_strerror(config->avahi->ClientErrno(client));
            break;
        case AVAHI_CLIENT_CONNECTING:
            LOG(INFO) << "Avahi client connecting (AVAHI_CLIENT_CONNECTING)";
            break;
    }
}

// Runs within Avahi callbacks and works on the state passed as user data. Names are changed in
// place, so a new name lasts until the next load of the configuration.
void AvahiZeroConfHandler::_AvahiCreateService(AvahiClient* client, MDNSHandlerConfig* config, bool rename) {
    if (client == nullptr) {
        LOG(ERROR) << "AvahiClient is null in AvahiCreateService.";
        return;
    }
    IAvahiLibrary& avahi = *config->avahi;
    // Groups of an earlier registration (emptied by a reset) are replaced, not kept beside the new ones.
    FreeGroups(*config);
    if (rename) {
        LOG(INFO) << "ZeroConfHandler::_AvahiCreateService - Renaming service names.";
        for (core::ZeroConfHandlerConfigEntry& entry : config->entries) {
            RenameToAlternative(entry);
        }
    }
    LOG(TRACE) << "ZeroConfHandler::_AvahiCreateService - registering entries.";
    AvahiEntryGroup* group = nullptr;
    size_t inGroup = 0;
    for (core::ZeroConfHandlerConfigEntry& entry : config->entries) {
        // Starts a new group for the first entry and whenever the current one is full. 45 entries
        // end up in three groups of 20, 20 and 5.
        if (group == nullptr || inGroup >= kEntriesPerGroup) {
            LOG(TRACE) << "ZeroConfHandler::_AvahiCreateService - creating new entry group.";
            group = avahi.EntryGroupNew(client, &_AvahiGroupCallback, config);
            if (group == nullptr) {
                LOG(ERROR) << "avahi_entry_group_new() failed: " << avahi_strerror(avahi.ClientErrno(client));
                // Returns ahead of the commit loop, so none of the groups built so far is
                // published. They stay listed and are freed by the next run or together with the
                // client.
                return;
            }
            config->groups.push_back(group);
            inGroup = 0;
        }
        AvahiStringList* txt = TxtRecordsOf(entry);
        LOG(TRACE) << "Adding service to Avahi entry group: (" << entry.name << "," << entry.type << ")";
        const int result = AddService(avahi, group, entry, txt);
        if (result < 0) {
            LOG(ERROR) << "avahi_entry_group_add_service_strlst() failed: " << avahi_strerror(result);
            // This collision is reported at once by the add call and concerns a name already in
            // use on this machine; one found on the network arrives later through
            // _AvahiGroupCallback. Just this entry is renamed and tried once more. If that fails
            // too, it is logged and the remaining entries are still added.
            if (result == AVAHI_ERR_COLLISION) {
                RenameToAlternative(entry);
                LOG(TRACE) << "Re-adding service to Avahi entry group with new name: (" << entry.name << ","
                           << entry.type << ")";
                const int retry = AddService(avahi, group, entry, txt);
                if (retry < 0) {
                    LOG(ERROR) << "avahi_entry_group_add_service_strlst() failed on retry: " << avahi_strerror(retry);
                }
            }
        }
        // Freed after the possible retry, which uses the same list.
        avahi_string_list_free(txt);
        // Counts entries whose add failed as well, so the limit applies to attempts rather than to
        // successful adds.
        ++inGroup;
    }
    // Committing comes last, since entries have to be in their group before it is registered. A
    // failed commit does not keep the other groups from being committed.
    for (AvahiEntryGroup* each : config->groups) {
        const int result = avahi.EntryGroupCommit(each);
        if (result < 0) {
            LOG(ERROR) << "avahi_entry_group_commit() failed for avahiGroup. State: " << avahi.EntryGroupGetState(each)
                       << " error:" << avahi_strerror(result);
        }
    }
}

void AvahiZeroConfHandler::_AvahiGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userData) {
    if (group == nullptr) {
        LOG(ERROR) << "AvahiGroup is null in AvahiGroupCallback.";
        return;
    }
    auto* config = static_cast<MDNSHandlerConfig*>(userData);
    if (config == nullptr) {
        LOG(ERROR) << "Data is null in AvahiGroupCallback.";
        return;
    }
    IAvahiLibrary& avahi = *config->avahi;
    switch (state) {
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
            LOG(INFO) << "Avahi entry group result (AVAHI_ENTRY_GROUP_UNCOMMITED)";
            break;
        case AVAHI_ENTRY_GROUP_REGISTERING:
            LOG(INFO) << "Avahi entry group result (AVAHI_ENTRY_GROUP_REGISTERING)";
            break;
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            LOG(INFO) << "Avahi successfully established. (AVAHI_ENTRY_GROUP_ESTABLISHED)";
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Fetched before FreeGroups, which also frees the group this callback was called for.
            // Neither the group nor anything obtained through it except the client may be used
            // after that.
            AvahiClient* client = avahi.EntryGroupGetClient(group);
            LOG(ERROR) << "Avahi entry group failure (AVAHI_ENTRY_GROUP_COLLISION): "
                       << avahi_strerror(avahi.ClientErrno(client)) << ". Renaming.";
            // Every entry gets a new name and everything is published again.
            FreeGroups(*config);
            _AvahiCreateService(client, config, true);
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            LOG(ERROR) << "Avahi entry group failure (AVAHI_ENTRY_GROUP_FAILURE): "
                       << avahi_strerror(avahi.ClientErrno(avahi.EntryGroupGetClient(group)));
            break;
    }
}

// ---------------------------------------------------------------- browsing

void AvahiZeroConfHandler::AddServiceBrowser(const std::string& key, const std::string& serviceType,
                                             core::BrowseSuccessFunction success,
                                             core::BrowseFailureFunction failure) {
    LOG(TRACE) << "ZeroConfHandler::AddServiceBrowser";
    {
        std::lock_guard<std::mutex> lock(_browsersMutex);
        bool known = false;
        // The key has to be unique within one service type only: the same key under two types
        // gives two browsers. A repeated pair is ignored, and the functions registered first stay
        // in force.
        const auto range = _browsers.equal_range(serviceType);
        for (auto it = range.first; it != range.second; ++it) {
            known = known || it->second->key == key;
        }
        if (!known) {
            auto instance = std::make_shared<BrowseInstance>();
            instance->serviceType = serviceType;
            instance->success = std::move(success);
            instance->failure = std::move(failure);
            instance->key = key;
            instance->avahi = _avahi.get();
            _browsers.emplace(serviceType, std::move(instance));  // after those of the same type
        }
    }
    // The first registration creates the timer and later ones share it, so a browser added later
    // waits for the next pass rather than for a delay of its own. If creation fails, the browser
    // stays registered and the next call tries again.
    if (!_browseTimer) {
        LOG(TRACE) << "ZeroConfHandler - new browserTimer being created.";
        _browseTimer = _loop->Resource<base::uv::Timer>();
        if (!_browseTimer) {
            LOG(ERROR) << "ZeroConfHandler - cannot create the browse timer.";
            return;
        }
        _browseTimer->OnTimer([this] { _BrowseTimerEvent(); });
        _browseTimer->Start(std::chrono::milliseconds(_browseFirst), std::chrono::milliseconds(_browseRepeat));
    }
}

// Starting a pass and collecting its result take separate ticks, and the loop thread is never
// blocked. By default, one browser takes 2 s: the tick at 5 s starts the pass, the one at 10 s
// collects it and the one at 15 s starts the next. With three browsers (6 s) the tick at 10 s is
// skipped, 15 s collects and 20 s starts again.
void AvahiZeroConfHandler::_BrowseTimerEvent() {
    base::ScopeTimeLogger timer("ZeroConfHandler::_BrowseTimerEvent", 1);
    if (!_browsePass.valid()) {
        try {
            // The future has to be kept in the member: the destructor of a future from std::async
            // waits for the task, so dropping it would block the loop thread for the whole pass.
            _browsePass = std::async(std::launch::async, [this] { return _BrowseLoop(); });
        } catch (const std::exception& e) {
            LOG(ERROR) << "ZeroConfHandler - cannot start a browse pass: " << e.what();
        }
        return;
    }
    if (_browsePass.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;  // the pass still runs; this tick is skipped
    }
    try {
        // Rethrows what the pass threw and leaves the future invalid, which is what lets the next
        // tick start a new pass.
        _browsePass.get();
    } catch (const std::exception& e) {
        LOG(ERROR) << "ZeroConfHandler - browse pass failed: " << e.what();
    }
}

// Runs on the worker thread and browses one instance after another, so a pass lasts about the
// number of browsers times the browse duration. The first setup failure frees what was created for
// that instance and ends the pass, leaving the remaining browsers for a later one.
bool AvahiZeroConfHandler::_BrowseLoop() {
    base::ScopeTimeLogger timer("ZeroConfHandler::_BrowseLoop", 1);
    LOG(TRACE) << "_BrowseLoop start";
    // The browsers of this pass, in ascending order of type; browsers added meanwhile wait for the next.
    std::vector<std::shared_ptr<BrowseInstance>> pass;
    {
        std::lock_guard<std::mutex> lock(_browsersMutex);
        for (const auto& item : _browsers) {
            // Copying the shared pointers keeps the instances alive and lets the mutex be released
            // before the slow browsing starts.
            pass.push_back(item.second);
        }
    }
    for (const std::shared_ptr<BrowseInstance>& instance : pass) {
        AvahiSimplePoll* poll = _avahi->SimplePollNew();
        if (poll == nullptr) {
            LOG(ERROR) << "avahi_simple_poll_new() failed.";
            return false;
        }
        const AvahiPoll* pollApi = _avahi->SimplePollGet(poll);
        if (pollApi == nullptr) {
            LOG(ERROR) << "avahi_simple_poll_get() failed.";
            _avahi->SimplePollFree(poll);
            return false;
        }
        int error = 0;
        // No flags this time: without a running daemon the call fails at once instead of waiting
        // for one. The client is stored in the instance because _BrowseCallback needs it to create
        // resolvers.
        instance->client = _avahi->ClientNew(pollApi, static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
        if (instance->client == nullptr) {
            LOG(ERROR) << "<avahi_client_new>() failed.";
            _avahi->SimplePollFree(poll);
            return false;
        }
        AvahiServiceBrowser* browser = _avahi->ServiceBrowserNew(
            instance->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, instance->serviceType.c_str(), nullptr,
            static_cast<AvahiLookupFlags>(0), &_BrowseCallback, instance.get());
        if (browser == nullptr) {
            LOG(ERROR) << "avahi_service_browser_new() failed.";
            _avahi->ClientFree(instance->client);
            instance->client = nullptr;
            _avahi->SimplePollFree(poll);
            return false;
        }
        const auto start = std::chrono::steady_clock::now();
        // The callbacks run inside the iterate call, on this thread. The time is checked after an
        // iteration, so at least one takes place even with a duration of zero, and a nonzero
        // result ends the browse early.
        while (_avahi->SimplePollIterate(poll, kBrowseIterationSleepMs) == 0 &&
               std::chrono::steady_clock::now() - start < _browseDuration) {
        }
        _avahi->ClientFree(instance->client);  // frees its browser and resolvers
        instance->client = nullptr;
        _avahi->SimplePollFree(poll);
    }
    {
        std::lock_guard<std::mutex> lock(_browsersMutex);
        for (auto it = _browsers.begin(); it != _browsers.end();) {
            // Browsers added during the pass are in the map too, but still have their initial
            // Continue and are kept.
            if (it->second->continuation == core::BrowseContinuation::Stop) {
                LOG(DEBUG) << "Erasing Browse instance.";
                it = _browsers.erase(it);
            } else {
                ++it;
            }
        }
    }
    LOG(TRACE) << "_BrowseLoop end";
    return true;
}

void AvahiZeroConfHandler::_BrowseCallback(AvahiServiceBrowser* /*browser*/, AvahiIfIndex interface,
                                           AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                                           const char* type, const char* domain, AvahiLookupResultFlags /*flags*/,
                                           void* userData) {
    auto* instance = static_cast<BrowseInstance*>(userData);
    // Other events, such as removals or the end of the cached results, need no action; several of
    // them come without a name.
    if (event != AVAHI_BROWSER_NEW || name == nullptr || instance == nullptr || instance->client == nullptr) {
        return;
    }
    // The resolver is not stored: its callback frees it after the answer, and if none arrives in
    // time, freeing the client does. A service seen on several interfaces or over both IPv4 and
    // IPv6 is announced for each of them, so the success function can be called repeatedly for one
    // name.
    if (instance->avahi->ServiceResolverNew(instance->client, interface, protocol, name, type, domain,
                                            AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_TXT, &_BrowseResolverCallback,
                                            instance) == nullptr) {
        LOG(DEBUG) << "avahi_service_resolver_new() failed for " << name << ": "
                   << avahi_strerror(instance->avahi->ClientErrno(instance->client));
    }
}

void AvahiZeroConfHandler::_BrowseResolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                                   AvahiProtocol protocol, AvahiResolverEvent event,
                                                   const char* name, const char* type, const char* domain,
                                                   const char* hostName, const AvahiAddress* address, uint16_t port,
                                                   AvahiStringList* /*txt*/, AvahiLookupResultFlags /*flags*/,
                                                   void* userData) {
    auto* instance = static_cast<BrowseInstance*>(userData);
    if (event == AVAHI_RESOLVER_FOUND && name != nullptr && instance != nullptr) {
        char addressText[AVAHI_ADDRESS_STR_MAX] = {0};
        if (address != nullptr) {
            avahi_address_snprint(addressText, sizeof(addressText), address);
        }
        // Building a std::string from a null pointer is undefined, so missing texts become empty
        // ones.
        const auto text = [](const char* value) { return value != nullptr ? std::string(value) : std::string(); };
        LOG(DEBUG) << "ResolverCallback  Name:" << name << "  Type:" << text(type) << "  Domain:" << text(domain)
                   << "  Host name:" << text(hostName) << "  IP:" << addressText << "  Port:" << port;
        core::BrowseServiceResult result;
        result.address = addressText;
        result.type = text(type);
        result.hostName = text(hostName);
        result.domain = text(domain);
        result.name = name;
        result.port = port;
        result.interface = interface;
        result.isIpv6 = protocol == AVAHI_PROTO_INET6;
        if (instance->success) {
            // Nothing may unwind through the Avahi library.
            try {
                // The answer is stored and acted on when the pass ends, so Stop does not cut the
                // current browse short. If the function throws, the previous answer stays in
                // place.
                instance->continuation = instance->success(result);
            } catch (const std::exception& e) {
                LOG(ERROR) << "ZeroConfHandler - browse success function failed: " << e.what();
            }
        }
    }
    if (resolver != nullptr && instance != nullptr) {
        // One answer is enough, whether found or failed; a resolver left alive would go on
        // reporting changes. This comes last because the texts passed in may not outlive the
        // resolver.
        instance->avahi->ServiceResolverFree(resolver);
    }
}

}  // namespace qel::daemon
