// An in-process stand-in for the Avahi daemon behind IAvahiLibrary: clients, entry groups and what
// they publish, browsers and resolvers over a table of remote services. Client callbacks run
// synchronously inside ClientNew (as Avahi's do); browse events are delivered by SimplePollIterate,
// which reports a quit once nothing is left to deliver, so a browse ends as soon as it is done.
#pragma once

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/avahi_library.h"

namespace qel::test {

// Keeps the state of a pretend mDNS daemon in memory and hands out addresses of its own records as
// the opaque Avahi handles. A test sets the public switches and tables first, lets the code under
// test drive the overridden calls, then reads the counters, logs and snapshot methods. Records are
// flagged as freed, not erased, so indexes and handles held elsewhere keep pointing at the same
// element. A client created with a callback counts as a publishing client, one without as a browse
// client. User callbacks run with the mutex released; the bookkeeping around them runs with it
// held.
class FakeAvahiLibrary : public daemon::IAvahiLibrary {
public:
    struct Service {
        std::string name;
        std::string type;
        uint16_t port = 0;
        std::vector<std::string> txt;  // in the order they go on the wire
    };
    struct Remote {
        std::string name;
        std::string hostName;
        std::string address;
        uint16_t port = 0;
        int interface = 1;
        AvahiProtocol protocol = AVAHI_PROTO_INET;
    };

    // ---- what a test arranges
    bool failThreadedPollNew = false;
    bool failThreadedPollStart = false;
    // Applies to publishing and browse clients alike. While it is nonzero no client is stored and
    // the callback is not run.
    int failClientNewWith = 0;             // an AVAHI_ERR_* code, 0 for success
    // Counts down on each success: with 2, two groups are created (2 to 1 to 0) and the third
    // request gets null. A negative value is left as it is.
    int failEntryGroupNewAfter = -1;       // groups that can still be created; -1 for no limit
    bool failServiceBrowserNew = false;
    // Passed to the callback from inside ClientNew, so it must be set before the client is
    // created; later changes go through ReportClientState.
    AvahiClientState initialState = AVAHI_CLIENT_S_RUNNING;
    std::set<std::string> takenNames;      // names whose adding collides
    // Read when events are collected or delivered, not when a browser or resolver is created, so
    // an entry removed between the two steps makes its resolver report a failure.
    std::map<std::string, std::vector<Remote>> remotes;  // by service type

    // ---- what a test inspects
    std::vector<std::string> calls;  // publishing calls, in order
    int threadedPollsCreated = 0;
    int threadedPollsFreed = 0;
    int threadedPollsRunning = 0;
    std::vector<AvahiClientFlags> clientFlags;
    std::vector<std::string> browsedTypes;  // in the order the browsers were created
    std::vector<AvahiLookupFlags> resolverFlags;
    // Falls through ServiceResolverFree and also when the owning client is freed, so zero does not
    // show that each resolver was freed on its own.
    int resolversOpen = 0;
    int browseClientsOpen = 0;
    int simplePollsOpen = 0;

    // The services of committed, live groups, in the order they were added.
    std::vector<Service> Published() const {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        std::vector<Service> published;
        for (const Group& group : _groups) {
            // Freeing a client hides its groups here even if they were never freed themselves,
            // because the group's own flag is not changed by ClientFree.
            if (!group.freed && group.committed && !_clients[group.client].freed) {
                published.insert(published.end(), group.services.begin(), group.services.end());
            }
        }
        return published;
    }
    std::vector<std::string> PublishedNames() const {
        std::vector<std::string> names;
        // Works on the copy returned by Published, which takes the lock itself.
        for (const Service& service : Published()) {
            names.push_back(service.name);
        }
        return names;
    }
    // Sizes of the live groups, in order of creation.
    std::vector<size_t> LiveGroupSizes() const {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        std::vector<size_t> sizes;
        for (const Group& group : _groups) {
            // Uncommitted and reset groups count too; a group that was just reset contributes a
            // size of 0.
            if (!group.freed && !_clients[group.client].freed) {
                sizes.push_back(group.services.size());
            }
        }
        return sizes;
    }
    int LiveGroupCount() const { return static_cast<int>(LiveGroupSizes().size()); }
    // Reports a state to the callback of the first live group, as the daemon would.
    void ReportGroupState(AvahiEntryGroupState state) {
        AvahiEntryGroupCallback callback = nullptr;
        void* userData = nullptr;
        AvahiEntryGroup* handle = nullptr;
        {
            // The lock covers only the search. Callback, user data and handle are copied out so
            // the call below can be made without it.
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            for (Group& group : _groups) {
                if (!group.freed) {
                    callback = group.callback;
                    userData = group.userData;
                    handle = _GroupHandle(group);
                    break;
                }
            }
        }
        // Does nothing when there is no live group or the group was created without a callback.
        // With the mutex released, the callback may wait for another thread that uses this library
        // without a deadlock.
        if (callback != nullptr) {
            callback(handle, state, userData);
        }
    }
    // Reports a state to the callback of the last live publishing client.
    void ReportClientState(AvahiClientState state) {
        AvahiClientCallback callback = nullptr;
        void* userData = nullptr;
        AvahiClient* handle = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            for (Client& client : _clients) {
                // There is no break, so a later match overwrites an earlier one and the newest
                // live client wins. Browse clients have no callback and are skipped.
                if (!client.freed && client.callback != nullptr) {
                    callback = client.callback;
                    userData = client.userData;
                    handle = _ClientHandle(client);
                }
            }
        }
        if (callback != nullptr) {
            callback(handle, state, userData);
        }
    }

    // ---- IAvahiLibrary
    AvahiThreadedPoll* ThreadedPollNew() override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Logged before the failure switch is checked, so a refused attempt still appears in the
        // log.
        calls.push_back("ThreadedPollNew");
        if (failThreadedPollNew) {
            return nullptr;
        }
        ++threadedPollsCreated;
        _polls.emplace_back();
        // A deque keeps references to its elements valid when it grows at the end, so this address
        // stays usable as a handle after more polls are created.
        return reinterpret_cast<AvahiThreadedPoll*>(&_polls.back());
    }
    // Returns the same address under another type. Clients store this pointer, which is how they
    // are later matched to their poll.
    const AvahiPoll* ThreadedPollGet(AvahiThreadedPoll* poll) override { return reinterpret_cast<const AvahiPoll*>(poll); }
    int ThreadedPollStart(AvahiThreadedPoll* poll) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        calls.push_back("ThreadedPollStart");
        if (failThreadedPollStart) {
            return -1;
        }
        _Poll(poll).running = true;
        ++threadedPollsRunning;
        return 0;
    }
    int ThreadedPollStop(AvahiThreadedPoll* poll) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        calls.push_back("ThreadedPollStop");
        // Stopping a poll that was never started, or was already stopped, fails and leaves the
        // running count alone.
        if (!_Poll(poll).running) {
            return -1;
        }
        _Poll(poll).running = false;
        --threadedPollsRunning;
        return 0;
    }
    void ThreadedPollFree(AvahiThreadedPoll* poll) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        calls.push_back("ThreadedPollFree");
        // A poll freed without a stop still leaves the running count.
        if (_Poll(poll).running) {
            --threadedPollsRunning;
        }
        ++threadedPollsFreed;
    }

    AvahiSimplePoll* SimplePollNew() override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        ++simplePollsOpen;
        // Simple polls share the storage of threaded polls but use a counter of their own and are
        // not logged in calls.
        _polls.emplace_back();
        return reinterpret_cast<AvahiSimplePoll*>(&_polls.back());
    }
    const AvahiPoll* SimplePollGet(AvahiSimplePoll* poll) override { return reinterpret_cast<const AvahiPoll*>(poll); }
    void SimplePollFree(AvahiSimplePoll*) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        --simplePollsOpen;
    }
    // Delivers the next batch of events for the browsers of clients on this poll: first every
    // remote service as new, then every open resolver's result. Quits once nothing is pending.
    int SimplePollIterate(AvahiSimplePoll* poll, int) override {
        // Events are gathered under the lock and run after it. Callbacks may create resolvers, and
        // growing the deque during the loops below would invalidate their iterators.
        std::vector<std::function<void()>> events;
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            const void* pollId = poll;
            for (Browser& browser : _browsers) {
                // A browser is skipped once announced, when its client is freed, or when it
                // belongs to another poll. Browsers have no freed flag, so they end with their
                // client.
                if (browser.announced || _clients[browser.client].freed || _clients[browser.client].poll != pollId) {
                    continue;
                }
                // Set even if the type has no remotes, so an empty browse adds no events and falls
                // through to the resolvers in the same call.
                browser.announced = true;
                for (const Remote& remote : remotes[browser.type]) {
                    Browser* b = &browser;
                    // The remote is captured by value, so a callback that changes the table cannot
                    // disturb events already queued. The browser is captured by pointer, which the
                    // deque keeps valid.
                    events.push_back([this, b, remote] {
                        b->callback(reinterpret_cast<AvahiServiceBrowser*>(b), remote.interface, remote.protocol,
                                    AVAHI_BROWSER_NEW, remote.name.c_str(), b->type.c_str(), "local",
                                    static_cast<AvahiLookupResultFlags>(0), b->userData);
                    });
                }
            }
            // Resolvers wait until no browse event is left. With two remotes and a callback that
            // opens a resolver for each, the first call delivers two new services, the second two
            // results, and the third returns 1.
            if (events.empty()) {
                for (Resolver& resolver : _resolvers) {
                    // The client's freed flag need not be checked, since ClientFree marks its
                    // resolvers as freed.
                    if (!resolver.delivered && !resolver.freed && _clients[resolver.client].poll == pollId) {
                        resolver.delivered = true;
                        Resolver* r = &resolver;
                        events.push_back([this, r] { _Resolve(*r); });
                    }
                }
            }
        }
        for (const auto& event : events) {
            event();
        }
        // Zero means call again; 1 is the quit that ends the caller's loop.
        return events.empty() ? 1 : 0;
    }

    AvahiClient* ClientNew(const AvahiPoll* poll, AvahiClientFlags flags, AvahiClientCallback callback,
                           void* userData, int* error) override {
        AvahiClient* handle = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            // Browse clients stay out of calls and clientFlags, so a test's expected publishing
            // sequence is not affected by browsing.
            if (callback != nullptr) {
                calls.push_back("ClientNew");
                clientFlags.push_back(flags);
            }
            if (failClientNewWith != 0) {
                *error = failClientNewWith;
                return nullptr;
            }
            _clients.push_back(Client{poll, callback, userData, false});
            if (callback == nullptr) {
                ++browseClientsOpen;
            }
            handle = _ClientHandle(_clients.back());
        }
        // Runs before the caller has the return value, so a callback must use the client handle it
        // is given and not one the caller has yet to store.
        if (callback != nullptr) {
            callback(handle, initialState, userData);
        }
        return handle;
    }
    void ClientFree(AvahiClient* client) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        Client& c = _Client(client);
        if (c.callback != nullptr) {
            calls.push_back("ClientFree");
        } else {
            --browseClientsOpen;
        }
        c.freed = true;
        // Frees the client's open resolvers along with it, which keeps resolversOpen right when
        // they were not freed one by one. Those already freed are skipped so they are not counted
        // twice.
        for (Resolver& resolver : _resolvers) {
            if (&_clients[resolver.client] == &c && !resolver.freed) {
                resolver.freed = true;
                --resolversOpen;
            }
        }
    }
    // A constant, independent of the client and of what failed: code that asks for the reason
    // after a null entry group sees a collision.
    int ClientErrno(AvahiClient*) override { return AVAHI_ERR_COLLISION; }

    AvahiEntryGroup* EntryGroupNew(AvahiClient* client, AvahiEntryGroupCallback callback, void* userData) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (failEntryGroupNewAfter == 0) {
            return nullptr;
        }
        if (failEntryGroupNewAfter > 0) {
            --failEntryGroupNewAfter;
        }
        // The client is kept as an index, and the group starts empty, uncommitted and live.
        _groups.push_back(Group{_ClientIndex(client), callback, userData, {}});
        return _GroupHandle(_groups.back());
    }
    AvahiClient* EntryGroupGetClient(AvahiEntryGroup* group) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        return _ClientHandle(_clients[_Group(group).client]);
    }
    // Fixed value that does not follow commit or reset.
    int EntryGroupGetState(AvahiEntryGroup*) override { return AVAHI_ENTRY_GROUP_UNCOMMITED; }
    int EntryGroupAddServiceStrlst(AvahiEntryGroup* group, AvahiIfIndex, AvahiProtocol, AvahiPublishFlags,
                                   const char* name, const char* type, const char*, const char*, uint16_t port,
                                   AvahiStringList* txt) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Only names listed by the test collide; adding the same name twice is accepted. On a
        // collision nothing is added, and services added earlier to the group stay.
        if (takenNames.count(name) != 0) {
            return AVAHI_ERR_COLLISION;
        }
        Service service{name, type, port, {}};
        // The list holds the last added string first.
        AvahiStringList* inOrder = avahi_string_list_reverse(avahi_string_list_copy(txt));
        for (AvahiStringList* item = inOrder; item != nullptr; item = avahi_string_list_get_next(item)) {
            // Built from pointer and size, so entries containing zero bytes are kept whole.
            service.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                                     avahi_string_list_get_size(item));
        }
        avahi_string_list_free(inOrder);
        _Group(group).services.push_back(std::move(service));
        return 0;
    }
    int EntryGroupCommit(AvahiEntryGroup* group) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Makes the services visible in Published but reports no state; a test does that with
        // ReportGroupState.
        _Group(group).committed = true;
        return 0;
    }
    int EntryGroupReset(AvahiEntryGroup* group) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // The group stays live and its handle usable, so services can be added and committed
        // again.
        _Group(group).services.clear();
        _Group(group).committed = false;
        return 0;
    }
    int EntryGroupFree(AvahiEntryGroup* group) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _Group(group).freed = true;
        return 0;
    }

    AvahiServiceBrowser* ServiceBrowserNew(AvahiClient* client, AvahiIfIndex, AvahiProtocol, const char* type,
                                           const char*, AvahiLookupFlags, AvahiServiceBrowserCallback callback,
                                           void* userData) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        // Recorded before the failure switch is checked, so types whose browser was refused are
        // listed as well.
        browsedTypes.push_back(type);
        if (failServiceBrowserNew) {
            return nullptr;
        }
        _browsers.push_back(Browser{_ClientIndex(client), type, callback, userData});
        return reinterpret_cast<AvahiServiceBrowser*>(&_browsers.back());
    }
    AvahiServiceResolver* ServiceResolverNew(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                             const char* name, const char* type, const char*, AvahiProtocol,
                                             AvahiLookupFlags flags, AvahiServiceResolverCallback callback,
                                             void* userData) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        resolverFlags.push_back(flags);
        ++resolversOpen;
        // Only queues the request; the callback runs from a later SimplePollIterate on the
        // client's poll.
        _resolvers.push_back(Resolver{_ClientIndex(client), interface, protocol, name, type, callback, userData});
        return reinterpret_cast<AvahiServiceResolver*>(&_resolvers.back());
    }
    int ServiceResolverFree(AvahiServiceResolver* resolver) override {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        auto* r = reinterpret_cast<Resolver*>(resolver);
        // Makes a repeated free harmless to the counter, including one that follows the freeing of
        // the client.
        if (!r->freed) {
            r->freed = true;
            --resolversOpen;
        }
        return 0;
    }

private:
    struct Poll {
        bool running = false;
    };
    struct Client {
        const void* poll;
        AvahiClientCallback callback;
        void* userData;
        bool freed;
    };
    struct Group {
        // Index into _clients, which stays right because clients are only ever appended.
        size_t client;
        AvahiEntryGroupCallback callback;
        void* userData;
        std::vector<Service> services;
        bool committed = false;
        bool freed = false;
    };
    struct Browser {
        size_t client;
        std::string type;
        AvahiServiceBrowserCallback callback;
        void* userData;
        bool announced = false;
    };
    struct Resolver {
        size_t client;
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name;
        std::string type;
        AvahiServiceResolverCallback callback;
        void* userData;
        bool delivered = false;
        bool freed = false;
    };

    // Called from an event of SimplePollIterate, after the lock is released, and calls back
    // exactly once, with either a failure or a result. If several remotes of the type share the
    // name, the last one is used.
    void _Resolve(Resolver& resolver) {
        const Remote* found = nullptr;
        for (const Remote& remote : remotes[resolver.type]) {
            if (remote.name == resolver.name) {
                found = &remote;
            }
        }
        if (found == nullptr) {
            resolver.callback(reinterpret_cast<AvahiServiceResolver*>(&resolver), resolver.interface,
                              resolver.protocol, AVAHI_RESOLVER_FAILURE, resolver.name.c_str(), resolver.type.c_str(),
                              "local", nullptr, nullptr, 0, nullptr, static_cast<AvahiLookupResultFlags>(0),
                              resolver.userData);
            return;
        }
        // Lives on the stack, so the callback must copy the address if it needs it later. The
        // unspecified protocol lets the text be either IPv4 or IPv6.
        AvahiAddress address{};
        avahi_address_parse(found->address.c_str(), AVAHI_PROTO_UNSPEC, &address);
        // Interface and protocol come from the remote, not from the request, and the TXT list is
        // null.
        resolver.callback(reinterpret_cast<AvahiServiceResolver*>(&resolver), found->interface, found->protocol,
                          AVAHI_RESOLVER_FOUND, found->name.c_str(), resolver.type.c_str(), "local",
                          found->hostName.c_str(), &address, found->port, nullptr,
                          static_cast<AvahiLookupResultFlags>(0), resolver.userData);
    }

    Poll& _Poll(AvahiThreadedPoll* poll) { return *reinterpret_cast<Poll*>(poll); }
    Client& _Client(AvahiClient* client) { return *reinterpret_cast<Client*>(client); }
    Group& _Group(AvahiEntryGroup* group) { return *reinterpret_cast<Group*>(group); }
    // Turns a handle back into a position by comparing addresses, since groups, browsers and
    // resolvers refer to their client by index.
    size_t _ClientIndex(AvahiClient* client) {
        for (size_t i = 0; i < _clients.size(); ++i) {
            if (&_clients[i] == &_Client(client)) {
                return i;
            }
        }
        return 0;
    }
    AvahiClient* _ClientHandle(Client& client) const { return reinterpret_cast<AvahiClient*>(&client); }
    AvahiEntryGroup* _GroupHandle(Group& group) const { return reinterpret_cast<AvahiEntryGroup*>(&group); }

    // Mutable so that the const snapshot methods can lock it.
    mutable std::recursive_mutex _mutex;
    std::deque<Poll> _polls;  // deques: the handles are addresses of their elements
    std::deque<Client> _clients;
    std::deque<Group> _groups;
    std::deque<Browser> _browsers;
    std::deque<Resolver> _resolvers;
};

}  // namespace qel::test
