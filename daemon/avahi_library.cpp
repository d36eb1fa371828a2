/*
 * Forwards each call to the Avahi C function of the matching name, passing arguments and results
 * through unchanged. Ownership, threading and call order are therefore those of Avahi: a poll
 * comes first, then a client on it, then the entry groups, browsers and resolvers of that client.
 * Teardown runs the other way, with the client freed before its poll.
 */
#include "daemon/avahi_library.h"

namespace qel::daemon {

// Avahi runs this poll's loop in a thread of its own once it is started, and the callbacks of a
// client attached to it are called from that thread.
AvahiThreadedPoll* AvahiLibrary::ThreadedPollNew() { return avahi_threaded_poll_new(); }
const AvahiPoll* AvahiLibrary::ThreadedPollGet(AvahiThreadedPoll* poll) { return avahi_threaded_poll_get(poll); }
int AvahiLibrary::ThreadedPollStart(AvahiThreadedPoll* poll) { return avahi_threaded_poll_start(poll); }
// Has to be called from outside the poll's own thread, because it waits for that thread to end.
int AvahiLibrary::ThreadedPollStop(AvahiThreadedPoll* poll) { return avahi_threaded_poll_stop(poll); }
void AvahiLibrary::ThreadedPollFree(AvahiThreadedPoll* poll) { avahi_threaded_poll_free(poll); }

AvahiSimplePoll* AvahiLibrary::SimplePollNew() { return avahi_simple_poll_new(); }
const AvahiPoll* AvahiLibrary::SimplePollGet(AvahiSimplePoll* poll) { return avahi_simple_poll_get(poll); }
// Runs one round of the loop in the calling thread. A negative sleep time waits until something
// happens, and 0 only handles what is already pending. The result is 0 to go on, 1 after a quit
// request and negative on an error.
int AvahiLibrary::SimplePollIterate(AvahiSimplePoll* poll, int sleepTimeMs) {
    return avahi_simple_poll_iterate(poll, sleepTimeMs);
}
void AvahiLibrary::SimplePollFree(AvahiSimplePoll* poll) { avahi_simple_poll_free(poll); }

// Avahi may call the callback before this returns, so the callback has to use the client it is
// handed, not a variable that the result is yet to be stored in. When the result is null, the
// reason is in error.
AvahiClient* AvahiLibrary::ClientNew(const AvahiPoll* poll, AvahiClientFlags flags, AvahiClientCallback callback,
                                     void* userData, int* error) {
    return avahi_client_new(poll, flags, callback, userData, error);
}
// Also frees the entry groups, browsers and resolvers of the client, so pointers to them must not
// be used or freed afterwards.
void AvahiLibrary::ClientFree(AvahiClient* client) { avahi_client_free(client); }
// Tells why a call that creates a group, browser or resolver returned null, since those calls have
// no error argument.
int AvahiLibrary::ClientErrno(AvahiClient* client) { return avahi_client_errno(client); }

AvahiEntryGroup* AvahiLibrary::EntryGroupNew(AvahiClient* client, AvahiEntryGroupCallback callback, void* userData) {
    return avahi_entry_group_new(client, callback, userData);
}
AvahiClient* AvahiLibrary::EntryGroupGetClient(AvahiEntryGroup* group) { return avahi_entry_group_get_client(group); }
int AvahiLibrary::EntryGroupGetState(AvahiEntryGroup* group) { return avahi_entry_group_get_state(group); }
// Only adds the service to the group; nothing is announced until EntryGroupCommit. The port is in
// host byte order, and the text list remains the caller's to free.
int AvahiLibrary::EntryGroupAddServiceStrlst(AvahiEntryGroup* group, AvahiIfIndex interface, AvahiProtocol protocol,
                                             AvahiPublishFlags flags, const char* name, const char* type,
                                             const char* domain, const char* host, uint16_t port,
                                             AvahiStringList* txt) {
    return avahi_entry_group_add_service_strlst(group, interface, protocol, flags, name, type, domain, host, port,
                                                txt);
}
int AvahiLibrary::EntryGroupCommit(AvahiEntryGroup* group) { return avahi_entry_group_commit(group); }
// Empties the group but keeps it, so that other services can be added and committed again.
int AvahiLibrary::EntryGroupReset(AvahiEntryGroup* group) { return avahi_entry_group_reset(group); }
int AvahiLibrary::EntryGroupFree(AvahiEntryGroup* group) { return avahi_entry_group_free(group); }

AvahiServiceBrowser* AvahiLibrary::ServiceBrowserNew(AvahiClient* client, AvahiIfIndex interface,
                                                     AvahiProtocol protocol, const char* type, const char* domain,
                                                     AvahiLookupFlags flags, AvahiServiceBrowserCallback callback,
                                                     void* userData) {
    return avahi_service_browser_new(client, interface, protocol, type, domain, flags, callback, userData);
}
// Interface, protocol, name, type and domain are normally those a browser callback reported;
// addressProtocol chooses the address family to look up.
AvahiServiceResolver* AvahiLibrary::ServiceResolverNew(AvahiClient* client, AvahiIfIndex interface,
                                                       AvahiProtocol protocol, const char* name, const char* type,
                                                       const char* domain, AvahiProtocol addressProtocol,
                                                       AvahiLookupFlags flags, AvahiServiceResolverCallback callback,
                                                       void* userData) {
    return avahi_service_resolver_new(client, interface, protocol, name, type, domain, addressProtocol, flags,
                                      callback, userData);
}
int AvahiLibrary::ServiceResolverFree(AvahiServiceResolver* resolver) {
    return avahi_service_resolver_free(resolver);
}

}  // namespace qel::daemon
