// The calls of the Avahi client library that the zero-conf handler makes on the Avahi daemon,
// behind an interface so that the handler's logic can be exercised against an in-process fake.
// The library's pure helpers (error texts, alternative names, string lists, address text) are
// called directly. Every method has the meaning and result of the library call of the same name.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>

#include <cstdint>

namespace qel::daemon {

// Hands out raw library handles and leaves their ownership with the caller. To publish, a caller
// creates a threaded poll, makes a client on it, starts the poll and fills entry groups from the
// client callback. To browse, it creates a simple poll, a client and a service browser, then
// iterates the poll so that the callbacks run. In both cases the client is freed before the poll
// it was made on. There is no call to free a service browser, because freeing the client does
// that.
class IAvahiLibrary {
public:
    virtual ~IAvahiLibrary() = default;

    // The publishing thread.
    virtual AvahiThreadedPoll* ThreadedPollNew() = 0;
    // The returned API table belongs to the poll and must not be used after the poll is freed.
    virtual const AvahiPoll* ThreadedPollGet(AvahiThreadedPoll* poll) = 0;
    virtual int ThreadedPollStart(AvahiThreadedPoll* poll) = 0;
    // Waits for the event thread to end, so it must not be called from an Avahi callback running
    // on that thread.
    virtual int ThreadedPollStop(AvahiThreadedPoll* poll) = 0;
    virtual void ThreadedPollFree(AvahiThreadedPoll* poll) = 0;

    // The browse worker's poll.
    virtual AvahiSimplePoll* SimplePollNew() = 0;
    virtual const AvahiPoll* SimplePollGet(AvahiSimplePoll* poll) = 0;
    // Runs one round of the event loop and sleeps at most the given time. Zero means carry on; a
    // positive result means a quit was requested and a negative one is an error.
    virtual int SimplePollIterate(AvahiSimplePoll* poll, int sleepTimeMs) = 0;
    virtual void SimplePollFree(AvahiSimplePoll* poll) = 0;

    // Clients.
    virtual AvahiClient* ClientNew(const AvahiPoll* poll, AvahiClientFlags flags, AvahiClientCallback callback,
                                   void* userData, int* error) = 0;
    // Also frees the entry groups, browsers and resolvers made on the client, so pointers to them
    // are dead afterwards.
    virtual void ClientFree(AvahiClient* client) = 0;
    virtual int ClientErrno(AvahiClient* client) = 0;

    // Publishing.
    virtual AvahiEntryGroup* EntryGroupNew(AvahiClient* client, AvahiEntryGroupCallback callback, void* userData) = 0;
    // The client stays valid when the group is freed, but it has to be asked for while the group
    // still exists.
    virtual AvahiClient* EntryGroupGetClient(AvahiEntryGroup* group) = 0;
    virtual int EntryGroupGetState(AvahiEntryGroup* group) = 0;
    // Adds to the group without publishing yet. A null domain or host selects the daemon's
    // defaults, and a negative result is an Avahi error code.
    virtual int EntryGroupAddServiceStrlst(AvahiEntryGroup* group, AvahiIfIndex interface, AvahiProtocol protocol,
                                           AvahiPublishFlags flags, const char* name, const char* type,
                                           const char* domain, const char* host, uint16_t port,
                                           AvahiStringList* txt) = 0;
    // Starts registration of what was added. A zero result means the request was accepted; the
    // outcome arrives later as a state in the group callback.
    virtual int EntryGroupCommit(AvahiEntryGroup* group) = 0;
    // Withdraws and removes the group's entries but keeps the group itself, which can be filled
    // again, unlike after EntryGroupFree.
    virtual int EntryGroupReset(AvahiEntryGroup* group) = 0;
    virtual int EntryGroupFree(AvahiEntryGroup* group) = 0;

    // Browsing and resolving.
    virtual AvahiServiceBrowser* ServiceBrowserNew(AvahiClient* client, AvahiIfIndex interface,
                                                   AvahiProtocol protocol, const char* type, const char* domain,
                                                   AvahiLookupFlags flags, AvahiServiceBrowserCallback callback,
                                                   void* userData) = 0;
    virtual AvahiServiceResolver* ServiceResolverNew(AvahiClient* client, AvahiIfIndex interface,
                                                     AvahiProtocol protocol, const char* name, const char* type,
                                                     const char* domain, AvahiProtocol addressProtocol,
                                                     AvahiLookupFlags flags, AvahiServiceResolverCallback callback,
                                                     void* userData) = 0;
    // May be called from within the resolver's own callback, provided the resolver is not touched
    // afterwards.
    virtual int ServiceResolverFree(AvahiServiceResolver* resolver) = 0;
};

// The Avahi client library itself.
class AvahiLibrary : public IAvahiLibrary {
public:
    AvahiThreadedPoll* ThreadedPollNew() override;
    const AvahiPoll* ThreadedPollGet(AvahiThreadedPoll* poll) override;
    int ThreadedPollStart(AvahiThreadedPoll* poll) override;
    int ThreadedPollStop(AvahiThreadedPoll* poll) override;
    void ThreadedPollFree(AvahiThreadedPoll* poll) override;

    AvahiSimplePoll* SimplePollNew() override;
    const AvahiPoll* SimplePollGet(AvahiSimplePoll* poll) override;
    int SimplePollIterate(AvahiSimplePoll* poll, int sleepTimeMs) override;
    void SimplePollFree(AvahiSimplePoll* poll) override;

    AvahiClient* ClientNew(const AvahiPoll* poll, AvahiClientFlags flags, AvahiClientCallback callback,
                           void* userData, int* error) override;
    void ClientFree(AvahiClient* client) override;
    int ClientErrno(AvahiClient* client) override;

    AvahiEntryGroup* EntryGroupNew(AvahiClient* client, AvahiEntryGroupCallback callback, void* userData) override;
    AvahiClient* EntryGroupGetClient(AvahiEntryGroup* group) override;
    int EntryGroupGetState(AvahiEntryGroup* group) override;
    int EntryGroupAddServiceStrlst(AvahiEntryGroup* group, AvahiIfIndex interface, AvahiProtocol protocol,
                                   AvahiPublishFlags flags, const char* name, const char* type, const char* domain,
                                   const char* host, uint16_t port, AvahiStringList* txt) override;
    int EntryGroupCommit(AvahiEntryGroup* group) override;
    int EntryGroupReset(AvahiEntryGroup* group) override;
    int EntryGroupFree(AvahiEntryGroup* group) override;

    AvahiServiceBrowser* ServiceBrowserNew(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                           const char* type, const char* domain, AvahiLookupFlags flags,
                                           AvahiServiceBrowserCallback callback, void* userData) override;
    AvahiServiceResolver* ServiceResolverNew(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                             const char* name, const char* type, const char* domain,
                                             AvahiProtocol addressProtocol, AvahiLookupFlags flags,
                                             AvahiServiceResolverCallback callback, void* userData) override;
    int ServiceResolverFree(AvahiServiceResolver* resolver) override;
};

}  // namespace qel::daemon
