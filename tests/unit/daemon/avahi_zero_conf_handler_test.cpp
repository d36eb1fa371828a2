// The zero-conf handler against an in-process Avahi: what is published when, how name collisions
// rename, how set-up failures leave it, and how browse passes find, hand over and drop browsers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/uv/loop.h"
#include "core/zero_conf_exception.h"
#include "daemon/avahi_zero_conf_handler.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/temp_directory.h"
#include "unit/daemon/fake_avahi_library.h"

namespace qel::daemon {

// Runs the handler's timer events directly, as its timers would.
class AvahiZeroConfHandlerProbe {
public:
    // Calling the event directly spares a test the waiting and the loop: the first load happens on
    // the calling thread and is finished when this returns.
    static void DelayedStart(AvahiZeroConfHandler& handler) { handler._DelayedStartTimerEvent(); }
    static void BrowseTick(AvahiZeroConfHandler& handler) { handler._BrowseTimerEvent(); }
    // The future stays valid from the tick that starts a pass until the tick that collects it, so
    // a pass that has finished but is not yet collected still counts as pending.
    static bool PassPending(const AvahiZeroConfHandler& handler) { return handler._browsePass.valid(); }
    // Only wait() is used, never get(), because get() would make the future invalid and leave the
    // handler's next tick nothing to collect. Without a pending pass this returns at once.
    static void WaitForPass(AvahiZeroConfHandler& handler) {
        if (handler._browsePass.valid()) {
            handler._browsePass.wait();
        }
    }
};

}  // namespace qel::daemon

namespace qel::test {
namespace {

using core::BrowseContinuation;
using core::BrowseServiceResult;
using core::ZeroConfHandlerConfigEntry;
using daemon::AvahiZeroConfHandler;
using daemon::AvahiZeroConfHandlerProbe;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One hour in milliseconds, far longer than a test runs. With the browse timer set to this, passes
// begin only when a test asks for them through the probe.
constexpr uint64_t kNever = 3600 * 1000;

std::string ServiceFile(const std::string& name, const std::string& type, int port) {
    return "<service-group><name>" + name + "</name><service><type>" + type + "</type><port>" +
           std::to_string(port) + "</port></service></service-group>";
}

// The API entry that many tests add by hand, as opposed to entries read from files. Its one txt
// record lets the first publishing test check that records reach Avahi.
const ZeroConfHandlerConfigEntry kApi{"Arvelo QEL API", "_arvelo-api._tcp", 50051, {"version=0.0.1"}};

class AvahiZeroConfHandlerTest : public ::testing::Test {
protected:
    AvahiZeroConfHandlerTest() {
        AvahiZeroConfHandler::Options options;
        options.serviceDirectory = _services.Path() + "/";
        options.loop = _loop;
        // One millisecond keeps the tests that go through the real timer quick while still taking
        // the path through the loop.
        options.delayedStartMs = 1;
        options.browseFirstMs = kNever;
        options.browseRepeatMs = kNever;
        _handler = std::make_shared<AvahiZeroConfHandler>(_avahi, options);
    }
    // The handler goes first, while the loop it was given is still there; CloseAll then closes
    // whatever is left on the loop. The shared pointer to the loop would otherwise outlive this
    // body and say nothing about the order.
    ~AvahiZeroConfHandlerTest() override {
        _handler.reset();
        _loop->CloseAll();
    }

    void AddFile(const std::string& file, const std::string& name, const std::string& type = "_http._tcp",
                 int port = 80) {
        TempDirectory::Write(_services.File(file), ServiceFile(name, type, port));
    }
    // Start, then let the delayed-start timer do the first load.
    void StartAndLoad() {
        _handler->Start();
        // Three outcomes end the wait: a poll was created, there was nothing to publish, or the
        // set-up threw. Without the last two, a load that publishes nothing would only end at the
        // time limit. The assertion returns from this helper alone, so the calling test carries on
        // after a failure.
        ASSERT_TRUE(RunUntil(*_loop, [&] {
            return _avahi->threadedPollsCreated > 0 || _log.Count("No Avahi service config files found") > 0 ||
                   _log.Count("EXCEPTION: ") > 0;
        }));
    }
    // Runs one complete pass: the first tick starts it, the wait lets it finish, and the second
    // tick takes its result. It needs to begin with no pass pending. Otherwise the first tick
    // would collect the old pass, the second would start a new one, and the assertion would fail.
    void Pass() {
        AvahiZeroConfHandlerProbe::BrowseTick(*_handler);
        AvahiZeroConfHandlerProbe::WaitForPass(*_handler);
        AvahiZeroConfHandlerProbe::BrowseTick(*_handler);  // collects the finished pass
        ASSERT_FALSE(AvahiZeroConfHandlerProbe::PassPending(*_handler));
    }

    // Members are built in this order and destroyed in reverse. The log capture is therefore in
    // place before the handler writes its first line, and the directory, loop and fake library
    // exist before the constructor body passes them on.
    LogCapture _log;
    TempDirectory _services;
    std::shared_ptr<base::uv::Loop> _loop = base::uv::Loop::Create();
    std::shared_ptr<FakeAvahiLibrary> _avahi = std::make_shared<FakeAvahiLibrary>();
    std::shared_ptr<AvahiZeroConfHandler> _handler;
};

// ---------------------------------------------------------------- publishing

TEST_F(AvahiZeroConfHandlerTest, FirstLoadPublishesServiceFilesThenAddedEntries) {
    AddFile("web.service", "Boat pages");
    // Adding before the first load only stores the entry. It is published later together with the
    // files, and comes after them in the order.
    _handler->AddConfigEntry(kApi);
    EXPECT_TRUE(_log.Contains("ZeroConfHandler - Skipping config reloading; initial config load not done yet.", "TRACE"));
    EXPECT_EQ(_avahi->threadedPollsCreated, 0);

    StartAndLoad();

    const auto published = _avahi->Published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].name, "Boat pages");
    EXPECT_EQ(published[0].type, "_http._tcp");
    EXPECT_EQ(published[0].port, 80);
    EXPECT_EQ(published[1].name, "Arvelo QEL API");
    EXPECT_EQ(published[1].type, "_arvelo-api._tcp");
    EXPECT_EQ(published[1].port, 50051);
    EXPECT_THAT(published[1].txt, ElementsAre("version=0.0.1"));
    EXPECT_EQ(_avahi->threadedPollsRunning, 1);
    // This flag lets the client be created while the Avahi daemon is not running yet, so the
    // handler can wait for it instead of failing.
    EXPECT_THAT(_avahi->clientFlags, ElementsAre(AVAHI_CLIENT_NO_FAIL));
    EXPECT_TRUE(_log.Contains("AvahiClientState: AVAHI_CLIENT_S_RUNNING", "INFO"));
    EXPECT_TRUE(_log.Contains("Adding service to Avahi entry group: (Boat pages,_http._tcp)", "TRACE"));
}

TEST_F(AvahiZeroConfHandlerTest, EntryAddedAfterFirstLoadRepublishesEverythingWithFilesReadAgain) {
    AddFile("a.service", "first");
    StartAndLoad();
    ASSERT_THAT(_avahi->PublishedNames(), ElementsAre("first"));
    AddFile("b.service", "second");
    // Clearing the recorded calls here leaves only those of the reload, so the exact sequence can
    // be compared below.
    _avahi->calls.clear();

    _handler->AddConfigEntry(kApi);

    EXPECT_TRUE(_log.Contains("ZeroConfHandler - Reloading configs.", "INFO"));
    // The old client goes with its thread stopped first; a new one publishes everything.
    EXPECT_THAT(_avahi->calls, ElementsAre("ThreadedPollStop", "ClientFree", "ThreadedPollFree", "ThreadedPollNew",
                                           "ClientNew", "ThreadedPollStart"));
    // The added entry has to be last, but the two files may be read in either order. Hence the
    // last name is checked first and left out of the sort, which covers only the file names.
    auto names = _avahi->PublishedNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.back(), "Arvelo QEL API");
    std::sort(names.begin(), names.end() - 1);
    EXPECT_THAT(names, ElementsAre("first", "second", "Arvelo QEL API"));
    EXPECT_EQ(_avahi->threadedPollsRunning, 1);
}

// With no files and no added entries the load ends before Avahi is touched. Stop must cope with
// that state: the empty call list shows that it does not try to stop or free a poll or client that
// was never made.
TEST_F(AvahiZeroConfHandlerTest, NothingToPublishStartsNoThreadAndStopOnlyStopsTimers) {
    StartAndLoad();

    EXPECT_TRUE(_log.Contains("No Avahi service config files found. Aborting Avahi publish...", "WARNING"));
    EXPECT_EQ(_avahi->threadedPollsCreated, 0);
    _handler->Stop();
    EXPECT_TRUE(_avahi->calls.empty());
    EXPECT_THAT(_log.Messages("INFO"), ::testing::IsSupersetOf({"Stopping ZeroConfHandler", "ZeroConfHandler Stopped"}));
}

TEST_F(AvahiZeroConfHandlerTest, MissingServiceDirectoryStillPublishesAddedEntries) {
    AvahiZeroConfHandler::Options options;
    options.serviceDirectory = _services.Path() + "/missing/";
    options.loop = _loop;
    // Assigning a new handler destroys the one from the fixture, which was never started. The new
    // one is not started either; its load is run through the probe.
    _handler = std::make_shared<AvahiZeroConfHandler>(_avahi, options);
    _handler->AddConfigEntry(kApi);

    AvahiZeroConfHandlerProbe::DelayedStart(*_handler);

    // The unreadable directory is logged as an error yet counts as holding no files, so the load
    // goes on with what was added by hand.
    EXPECT_TRUE(_log.Contains("Not able to open path to Avahi service configs", "ERROR"));
    EXPECT_THAT(_avahi->PublishedNames(), ElementsAre("Arvelo QEL API"));
}

// An entry group takes at most twenty services, so 45 entries need three: 20, 20 and the remaining
// 5. The number of entries is chosen so that the last group is only partly filled, which shows
// that it is committed too.
TEST_F(AvahiZeroConfHandlerTest, ManyEntriesAreSpreadOverGroupsOfTwenty) {
    for (int i = 0; i < 45; ++i) {
        _handler->AddConfigEntry({"service " + std::to_string(i), "_s._tcp", static_cast<uint16_t>(1000 + i), {}});
    }
    AvahiZeroConfHandlerProbe::DelayedStart(*_handler);

    EXPECT_THAT(_avahi->LiveGroupSizes(), ElementsAre(20u, 20u, 5u));
    EXPECT_EQ(_avahi->Published().size(), 45u);  // every group committed
    EXPECT_EQ(_log.Count("ZeroConfHandler::_AvahiCreateService - creating new entry group.", "TRACE"), 3u);
}

// Twenty-five entries need a second group, and creating that one fails. Registration then stops at
// once, which is why the error appears a single time and not for each of the five entries left.
// The twenty entries that fitted into the first group are not published either.
TEST_F(AvahiZeroConfHandlerTest, GroupThatCannotBeCreatedStopsRegistrationUncommitted) {
    for (int i = 0; i < 25; ++i) {
        _handler->AddConfigEntry({"service " + std::to_string(i), "_s._tcp", 1, {}});
    }
    _avahi->failEntryGroupNewAfter = 1;
    AvahiZeroConfHandlerProbe::DelayedStart(*_handler);

    EXPECT_EQ(_log.Count("avahi_entry_group_new() failed: ", "ERROR"), 1u);
    EXPECT_TRUE(_avahi->Published().empty());
}

TEST_F(AvahiZeroConfHandlerTest, NameTakenWhileAddingIsAddedOnceMoreUnderItsAlternative) {
    _handler->AddConfigEntry({"Pages", "_http._tcp", 80, {}});
    _handler->AddConfigEntry({"Api", "_a._tcp", 1, {}});
    _handler->AddConfigEntry({"Other", "_o._tcp", 2, {}});
    // "Pages" fails once and gets through as "Pages #2". "Api" fails, is tried as "Api #2" and
    // fails again. That makes two errors for first attempts and one for a retry, and "Other" is
    // still added because a skipped entry does not end the loop.
    _avahi->takenNames = {"Pages", "Api", "Api #2"};

    AvahiZeroConfHandlerProbe::DelayedStart(*_handler);

    // "Api" and its alternative are both taken: it is skipped after the one retry.
    EXPECT_THAT(_avahi->PublishedNames(), ElementsAre("Pages #2", "Other"));
    EXPECT_EQ(_log.Count("avahi_entry_group_add_service_strlst() failed: Local name collision", "ERROR"), 2u);
    EXPECT_TRUE(_log.Contains("Re-adding service to Avahi entry group with new name: (Pages #2,_http._tcp)", "TRACE"));
    EXPECT_EQ(_log.Count("avahi_entry_group_add_service_strlst() failed on retry: Local name collision", "ERROR"), 1u);
}

// A collision reported through the group state does not tell which service is affected, so all of
// them get new names. A name without a number receives "#2", while one that has a number is
// counted up, from "Api #7" to "Api #8".
TEST_F(AvahiZeroConfHandlerTest, CollisionReportedLaterRenamesEveryEntry) {
    _handler->AddConfigEntry({"Pages", "_http._tcp", 80, {}});
    _handler->AddConfigEntry({"Api #7", "_a._tcp", 1, {}});
    AvahiZeroConfHandlerProbe::DelayedStart(*_handler);
    ASSERT_EQ(_avahi->LiveGroupCount(), 1);

    _avahi->ReportGroupState(AVAHI_ENTRY_GROUP_COLLISION);

    EXPECT_TRUE(_log.Contains("Avahi entry group failure (AVAHI_ENTRY_GROUP_COLLISION): Local name collision. Renaming.",
                              "ERROR"));
    EXPECT_THAT(_avahi->PublishedNames(), ElementsAre("Pages #2", "Api #8"));
    // The renamed entries go into a group that takes the place of the old one; a count of two
    // would mean the old group was left behind.
    EXPECT_EQ(_avahi->LiveGroupCount(), 1);
    // A second collision moves the names on again.
    _avahi->ReportGroupState(AVAHI_ENTRY_GROUP_COLLISION);
    EXPECT_THAT(_avahi->PublishedNames(), ElementsAre("Pages #3", "Api #9"));
}

TEST_F(AvahiZeroConfHandlerTest, ReRegistrationReplacesTheGroupsInsteadOfAddingEmptyOnes) {
    _handler->AddConfigEntry(kApi);
    AvahiZeroConfHandlerProbe::DelayedStart(*_handler);

    // Each round withdraws the services on REGISTERING and publishes them again on RUNNING. One
    // round could hide a leftover group, but three would pile them up, and the count after the
    // loop has to be one.
    for (int i = 0; i < 3; ++i) {
        _avahi->ReportClientState(AVAHI_CLIENT_S_REGISTERING);
        EXPECT_TRUE(_avahi->Published().empty());  // withdrawn while the host name is registered
        _avahi->ReportClientState(AVAHI_CLIENT_S_RUNNING);
    }

    EXPECT_THAT(_avahi->PublishedNames(), ElementsAre("Arvelo QEL API"));
    EXPECT_EQ(_avahi->LiveGroupCount(), 1);
}

TEST_F(AvahiZeroConfHandlerTest, ClientAndGroupStatesAreLogged) {
    _handler->AddConfigEntry(kApi);
    // The load has to come first, because the states reported below are delivered to the client
    // and the entry group it creates.
    AvahiZeroConfHandlerProbe::DelayedStart(*_handler);

    _avahi->ReportClientState(AVAHI_CLIENT_CONNECTING);
    _avahi->ReportClientState(AVAHI_CLIENT_FAILURE);
    _avahi->ReportGroupState(AVAHI_ENTRY_GROUP_ESTABLISHED);
    _avahi->ReportGroupState(AVAHI_ENTRY_GROUP_FAILURE);

    EXPECT_TRUE(_log.Contains("Avahi client connecting (AVAHI_CLIENT_CONNECTING)", "INFO"));
    EXPECT_TRUE(_log.Contains("Avahi client failure (AVAHI_CLIENT_FAILURE): Local name collision", "ERROR"));
    EXPECT_TRUE(_log.Contains("Avahi successfully established. (AVAHI_ENTRY_GROUP_ESTABLISHED)", "INFO"));
    EXPECT_TRUE(_log.Contains("Avahi entry group failure (AVAHI_ENTRY_GROUP_FAILURE): Local name collision", "ERROR"));
}

// The three cases fail at successive steps of the set-up: creating the poll, creating the client,
// and starting the thread. The later the failure, the more there is to release, and each case must
// end with nothing running or published.
TEST_F(AvahiZeroConfHandlerTest, SetUpFailuresAreLoggedAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(FakeAvahiLibrary&)> arrange;
        const char* text;
    };
    const Case cases[] = {
        {"poll", [](FakeAvahiLibrary& a) { a.failThreadedPollNew = true; }, "avahi_threaded_poll_new failed"},
        {"client", [](FakeAvahiLibrary& a) { a.failClientNewWith = AVAHI_ERR_NO_DAEMON; },
         "avahi_client_new failed: Daemon not running"},
        {"start", [](FakeAvahiLibrary& a) { a.failThreadedPollStart = true; }, "avahi_threaded_poll_start failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own fake and handler, so that a failure switched on for one case
        // cannot affect the next.
        auto avahi = std::make_shared<FakeAvahiLibrary>();
        c.arrange(*avahi);
        AvahiZeroConfHandler::Options options;
        options.serviceDirectory = _services.Path() + "/";
        options.loop = _loop;
        auto handler = std::make_shared<AvahiZeroConfHandler>(avahi, options);
        handler->AddConfigEntry(kApi);
        // The log is shared by all cases. Clearing it keeps errors and skip messages of earlier
        // steps out of the checks that follow; without it the skip message from the AddConfigEntry
        // above would satisfy the later one.
        _log.Clear();

        AvahiZeroConfHandlerProbe::DelayedStart(*handler);

        const auto errors = _log.Messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr(std::string("EXCEPTION: ") + c.text + ", file "));
        EXPECT_THAT(errors[0], HasSubstr("function _LoadConfig"));
        // The first load counts as not done: a reload is still skipped.
        handler->AddConfigEntry(kApi);
        EXPECT_TRUE(_log.Contains("Skipping config reloading; initial config load not done yet.", "TRACE"));
        // Stop has to work after a failed load as well. Comparing freed with created polls,
        // instead of using a fixed number, holds for every case however far its set-up got.
        handler->Stop();
        EXPECT_EQ(avahi->threadedPollsFreed, avahi->threadedPollsCreated);
        EXPECT_EQ(avahi->threadedPollsRunning, 0);
        EXPECT_TRUE(avahi->Published().empty());
    }
}

TEST_F(AvahiZeroConfHandlerTest, StopWithdrawsEverythingAndDestructionStopsThePublishingThread) {
    _handler->AddConfigEntry(kApi);
    StartAndLoad();
    _handler->Stop();
    EXPECT_TRUE(_avahi->Published().empty());
    EXPECT_EQ(_avahi->threadedPollsRunning, 0);
    EXPECT_EQ(_avahi->threadedPollsFreed, 1);

    // Without a Stop the publishing thread still ends before the state it works on goes.
    auto avahi = std::make_shared<FakeAvahiLibrary>();
    AvahiZeroConfHandler::Options options;
    options.serviceDirectory = _services.Path() + "/";
    options.loop = _loop;
    auto handler = std::make_shared<AvahiZeroConfHandler>(avahi, options);
    handler->AddConfigEntry(kApi);
    AvahiZeroConfHandlerProbe::DelayedStart(*handler);
    ASSERT_EQ(avahi->threadedPollsRunning, 1);
    // This drops the test's reference and so runs the destructor. The counters live in the fake,
    // which the test still holds, so they can be read after the handler is gone.
    handler.reset();
    EXPECT_EQ(avahi->threadedPollsRunning, 0);
    EXPECT_EQ(avahi->threadedPollsFreed, 1);
    EXPECT_TRUE(avahi->Published().empty());
}

// Both calls log that the handler is starting, but the delayed-start timer is created only by the
// first. A second timer would load and publish everything twice.
TEST_F(AvahiZeroConfHandlerTest, SecondStartArmsNoSecondLoad) {
    _handler->AddConfigEntry(kApi);
    _handler->Start();
    _handler->Start();
    ASSERT_TRUE(RunUntil(*_loop, [&] { return _avahi->threadedPollsCreated > 0; }));
    // One more turn of the loop after the first load gives a second timer, had there been one, a
    // chance to fire and show up as another poll.
    _loop->RunNoWait();

    EXPECT_EQ(_log.Count("Starting ZeroConfHandler.", "INFO"), 2u);
    EXPECT_EQ(_log.Count("ZeroConfHandler - Creating delayed start timer for loading config.", "TRACE"), 1u);
    EXPECT_EQ(_avahi->threadedPollsCreated, 1);
}

// ---------------------------------------------------------------- browsing

class AvahiZeroConfBrowseTest : public AvahiZeroConfHandlerTest {
protected:
    // A browser that records what it is given and answers with `answer`.
    struct Recorder {
        // The results are filled in while a pass runs, so tests read them only after Pass() has
        // returned, when the pass has finished and nothing adds to them.
        std::vector<BrowseServiceResult> results;
        BrowseContinuation answer = BrowseContinuation::Continue;
        // The returned function keeps a pointer to this recorder, which must therefore still exist
        // whenever a pass calls it. The answer is looked up at each call, so it can be set before
        // or after the browser is registered.
        core::BrowseSuccessFunction Success() {
            return [this](const BrowseServiceResult& result) {
                results.push_back(result);
                return answer;
            };
        }
    };
    static core::BrowseFailureFunction NoFailure() {
        return [](const std::string&) { return BrowseContinuation::Continue; };
    }
};

// The two instances differ in address family so that the IPv6 flag is seen both ways; it follows
// the protocol reported with the instance.
TEST_F(AvahiZeroConfBrowseTest, PassResolvesEveryInstanceAndHandsItToTheBrowser) {
    _avahi->remotes["_ostrel-mrn-stng._tcp"] = {
        {"Display settings", "display.local", "192.168.1.20", 8000, 2, AVAHI_PROTO_INET},
        {"Display six", "display6.local", "fe80::1", 8001, 3, AVAHI_PROTO_INET6},
    };
    Recorder settings;
    _handler->AddServiceBrowser("settings", "_ostrel-mrn-stng._tcp", settings.Success(), NoFailure());

    Pass();

    ASSERT_EQ(settings.results.size(), 2u);
    const BrowseServiceResult& v4 = settings.results[0];
    EXPECT_EQ(v4.address, "192.168.1.20");
    EXPECT_EQ(v4.type, "_ostrel-mrn-stng._tcp");
    EXPECT_EQ(v4.hostName, "display.local");
    EXPECT_EQ(v4.domain, "local");
    EXPECT_EQ(v4.name, "Display settings");
    EXPECT_EQ(v4.port, 8000);
    EXPECT_EQ(v4.interface, 2);
    EXPECT_FALSE(v4.isIpv6);
    EXPECT_EQ(settings.results[1].address, "fe80::1");
    EXPECT_TRUE(settings.results[1].isIpv6);
    // Both resolvers are told to leave out the txt records, which are not part of what the browser
    // is given.
    EXPECT_THAT(_avahi->resolverFlags, ElementsAre(AVAHI_LOOKUP_NO_TXT, AVAHI_LOOKUP_NO_TXT));
    EXPECT_TRUE(_log.Contains("ResolverCallback  Name:Display settings  Type:_ostrel-mrn-stng._tcp  Domain:local  "
                              "Host name:display.local  IP:192.168.1.20  Port:8000",
                              "DEBUG"));
    // Everything the pass opened is closed again.
    EXPECT_EQ(_avahi->resolversOpen, 0);
    EXPECT_EQ(_avahi->browseClientsOpen, 0);
    EXPECT_EQ(_avahi->simplePollsOpen, 0);
    EXPECT_THAT(_log.Messages("TRACE"), ::testing::IsSupersetOf({"_BrowseLoop start", "_BrowseLoop end"}));
}

TEST_F(AvahiZeroConfBrowseTest, BrowsersAreKeptByKeyAndTypeAndBrowsedInOrderOfType) {
    _avahi->remotes["_b._tcp"] = {{"b", "b.local", "10.0.0.2", 2}};
    _avahi->remotes["_a._tcp"] = {{"a", "a.local", "10.0.0.1", 1}};
    // Key and type together identify a browser. "one" with "_b._tcp" registered again is ignored
    // and the first function stays in place, while another key or another type makes a separate
    // browser. Three of the four registrations are therefore kept.
    Recorder first, duplicate, otherKey, otherType;
    _handler->AddServiceBrowser("one", "_b._tcp", first.Success(), NoFailure());
    _handler->AddServiceBrowser("one", "_b._tcp", duplicate.Success(), NoFailure());
    _handler->AddServiceBrowser("two", "_b._tcp", otherKey.Success(), NoFailure());
    _handler->AddServiceBrowser("one", "_a._tcp", otherType.Success(), NoFailure());

    Pass();

    // "_a._tcp" is browsed first although it was registered last. The type "_b._tcp" appears twice
    // because each browser gets its own lookup, even when two share a type.
    EXPECT_THAT(_avahi->browsedTypes, ElementsAre("_a._tcp", "_b._tcp", "_b._tcp"));
    EXPECT_EQ(first.results.size(), 1u);
    EXPECT_TRUE(duplicate.results.empty());
    EXPECT_EQ(otherKey.results.size(), 1u);
    ASSERT_EQ(otherType.results.size(), 1u);
    EXPECT_EQ(otherType.results[0].name, "a");
    // Only the first registration creates the browse timer; the later ones, the ignored duplicate
    // included, find it already there.
    EXPECT_EQ(_log.Count("ZeroConfHandler - new browserTimer being created.", "TRACE"), 1u);
    EXPECT_EQ(_log.Count("ZeroConfHandler::AddServiceBrowser", "TRACE"), 4u);
}

TEST_F(AvahiZeroConfBrowseTest, BrowserAnsweringStopIsRemovedAfterThePass) {
    _avahi->remotes["_s._tcp"] = {{"one", "h.local", "10.0.0.1", 1}, {"two", "h.local", "10.0.0.2", 2}};
    Recorder stopper, keeper;
    // The answer Stop takes effect only once the pass is over. The stopper has two instances to
    // show this: it receives the second one even though it asked to stop at the first.
    stopper.answer = BrowseContinuation::Stop;
    _handler->AddServiceBrowser("stopper", "_s._tcp", stopper.Success(), NoFailure());
    _handler->AddServiceBrowser("keeper", "_k._tcp", keeper.Success(), NoFailure());

    Pass();
    EXPECT_EQ(stopper.results.size(), 2u);  // every instance of the pass still reaches it
    EXPECT_EQ(_log.Count("Erasing Browse instance.", "DEBUG"), 1u);

    // The list of browsed types grows across passes, so it is emptied here to show what the second
    // pass alone looked for.
    _avahi->browsedTypes.clear();
    Pass();
    EXPECT_THAT(_avahi->browsedTypes, ElementsAre("_k._tcp"));
    EXPECT_EQ(stopper.results.size(), 2u);

    // The same key may register again once it is gone.
    _handler->AddServiceBrowser("stopper", "_s._tcp", stopper.Success(), NoFailure());
    _avahi->browsedTypes.clear();
    Pass();
    EXPECT_THAT(_avahi->browsedTypes, ElementsAre("_k._tcp", "_s._tcp"));
}

TEST_F(AvahiZeroConfBrowseTest, TicksWhileAPassRunsDoNothingAndTheFinishingTickOnlyCollects) {
    _avahi->remotes["_s._tcp"] = {{"one", "h.local", "10.0.0.1", 1}};
    // The success function waits on this promise and so holds the pass open for as long as the
    // test needs. Whether a tick comes before or after the function is reached makes no
    // difference, since the pass cannot end before the release.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the browser function counts up during the pass, away from the thread that
    // runs this test.
    std::atomic<int> calls{0};
    _handler->AddServiceBrowser("slow", "_s._tcp",
                                [&](const BrowseServiceResult&) {
                                    ++calls;
                                    released.wait();
                                    return BrowseContinuation::Continue;
                                },
                                NoFailure());

    AvahiZeroConfHandlerProbe::BrowseTick(*_handler);  // starts a pass
    for (int i = 0; i < 3; ++i) {
        AvahiZeroConfHandlerProbe::BrowseTick(*_handler);  // the pass still runs
        EXPECT_TRUE(AvahiZeroConfHandlerProbe::PassPending(*_handler));
    }
    // The release must come before the wait below; the other way round, the test would wait for a
    // pass that is itself waiting for the test.
    release.set_value();
    AvahiZeroConfHandlerProbe::WaitForPass(*_handler);
    AvahiZeroConfHandlerProbe::BrowseTick(*_handler);  // collects; starts nothing
    EXPECT_FALSE(AvahiZeroConfHandlerProbe::PassPending(*_handler));
    // A single start line covers all five ticks: one started the pass, three found it running, and
    // the last collected it without starting another.
    EXPECT_EQ(_log.Count("_BrowseLoop start", "TRACE"), 1u);
    EXPECT_EQ(calls.load(), 1);
}

// Browsers are removed only by a pass that gets as far as their answers. The first two passes fail
// at different steps, so the stopper is still registered for the third, where it receives its
// instance and is then erased.
TEST_F(AvahiZeroConfBrowseTest, FailedPassKeepsBrowsersForALaterOne) {
    _avahi->remotes["_s._tcp"] = {{"one", "h.local", "10.0.0.1", 1}};
    Recorder stopper;
    stopper.answer = BrowseContinuation::Stop;
    _handler->AddServiceBrowser("a", "_a._tcp", Recorder().Success(), NoFailure());
    _handler->AddServiceBrowser("s", "_s._tcp", stopper.Success(), NoFailure());

    _avahi->failServiceBrowserNew = true;
    Pass();
    EXPECT_TRUE(_log.Contains("avahi_service_browser_new() failed.", "ERROR"));
    // A failed pass is left early, so its end line is missing, but the client and poll it had
    // opened are closed all the same.
    EXPECT_FALSE(_log.Contains("_BrowseLoop end"));
    EXPECT_EQ(_avahi->browseClientsOpen, 0);
    EXPECT_EQ(_avahi->simplePollsOpen, 0);

    _avahi->failServiceBrowserNew = false;
    // This pass fails one step sooner, with a poll but no client, so the poll is the only thing
    // left to close.
    _avahi->failClientNewWith = AVAHI_ERR_NO_DAEMON;
    Pass();
    EXPECT_TRUE(_log.Contains("<avahi_client_new>() failed.", "ERROR"));
    EXPECT_EQ(_avahi->simplePollsOpen, 0);

    _avahi->failClientNewWith = 0;
    Pass();
    EXPECT_EQ(stopper.results.size(), 1u);
    EXPECT_EQ(_log.Count("Erasing Browse instance.", "DEBUG"), 1u);
}

// The types are browsed in order, so "_t._tcp" with the throwing function comes before "_u._tcp".
// The second browser gets its result only if the exception is caught around the single call and
// does not end the pass.
TEST_F(AvahiZeroConfBrowseTest, ThrowingSuccessFunctionIsLoggedAndThePassGoesOn) {
    _avahi->remotes["_t._tcp"] = {{"one", "h.local", "10.0.0.1", 1}};
    _avahi->remotes["_u._tcp"] = {{"two", "h.local", "10.0.0.2", 2}};
    Recorder after;
    _handler->AddServiceBrowser("t", "_t._tcp",
                                [](const BrowseServiceResult&) -> BrowseContinuation {
                                    throw std::runtime_error("settings file is gone");
                                },
                                NoFailure());
    _handler->AddServiceBrowser("u", "_u._tcp", after.Success(), NoFailure());

    Pass();

    EXPECT_TRUE(_log.Contains("browse success function failed: settings file is gone", "ERROR"));
    EXPECT_EQ(after.results.size(), 1u);
    // The resolver whose callback met the exception has to be closed like the others, so none may
    // remain open.
    EXPECT_EQ(_avahi->resolversOpen, 0);
}

}  // namespace
}  // namespace qel::test
