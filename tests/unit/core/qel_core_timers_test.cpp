// The core timers' handlers, driven directly: the tick's timer events, the web heartbeat decision
// and the statistics lines.
#include <gtest/gtest.h>

#include <easylogging++.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/timer_event_message.h"
#include "base/uv/loop.h"
#include "core/core_message_manager.h"
#include "core/qel_core.h"
#include "support/fake_communicator.h"
#include "support/fake_websocket.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;

// Opens the handlers and the parts they work on to the tests.
class TestableQelCore : public core::QelCore {
public:
    using QelCore::QelCore;
    using QelCore::_qelHeartBeatTimerEvent;
    using QelCore::_timerEvent;
    using QelCore::_updateStatistics;

    std::shared_ptr<core::ICoreMessageManager> Manager() const { return _coreMessageManager; }
    int32_t TickCount() const { return _tickCount; }
    // True when all six timers exist and are closing. A timer that was never created counts as not
    // closed, so this also shows that Run got as far as making them.
    bool TimersClosed() const {
        for (const auto& timer : {_tickTimer, _statisticsTimer, _settingsTimer, _heartBeatTimer, _ioStatusTimer,
                                  _messageManagementTimer}) {
            if (!timer || !timer->Closing()) {
                return false;
            }
        }
        return true;
    }
};

// Derives the other file names from the project info file, such as none.json.signals, so
// everything the core may read or write lies in the test's temporary directory.
core::QelCoreOptions OptionsWith(std::shared_ptr<FakeWebsocket> websocket, const std::string& projectInfoFile) {
    core::QelCoreOptions options;
    options.websocket = std::move(websocket);
    options.internalApiPort = 0;  // a free port on localhost
    options.apiHost = "127.0.0.1";
    options.apiPort = 0;
    options.projectInfoFile = projectInfoFile;
    options.signalInfoFile = projectInfoFile + ".signals";  // no channel descriptions
    options.productionDataFile = projectInfoFile + ".production";
    options.apiSettingsFile = projectInfoFile + ".api";
    return options;
}

// Calls the tick handler by hand in place of waiting a minute. Sixty ticks give 60 one-second
// events, 12 five-second events and 1 minute event, 73 in all.
TEST(QelCoreTimersTest, SixtyTicksPostEverySecondEveryFifthAndTheMinuteEvent) {
    TempDirectory directory;
    auto websocket = std::make_shared<FakeWebsocket>();
    TestableQelCore core(nullptr, nullptr, nullptr, OptionsWith(websocket, directory.File("none.json")));
    ASSERT_TRUE(core.Run());  // wires the core; the fake server returns at once

    for (int tick = 0; tick < 60; ++tick) {
        core._timerEvent();
    }
    // The count wraps to 0 at the sixtieth tick, so the next minute starts from the same state as
    // the first.
    EXPECT_EQ(core.TickCount(), 0);

    // Works through the posted messages before the outgoing queue is read. The loop below ends
    // when that queue returns null.
    core.Manager()->RunFifo();
    std::vector<int> tags;
    while (auto envelope = core.Manager()->GetNextOutgoingMessage()) {
        auto* event = dynamic_cast<msg::TimerEventMessage*>(envelope->message.get());
        if (event == nullptr) {
            continue;  // what the core processors post in response
        }
        EXPECT_EQ(envelope->originAdapterId, 0);
        EXPECT_TRUE(event->requestId.empty());
        tags.push_back(event->periodTag);
    }
    ASSERT_EQ(tags.size(), 73U);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 10), 60);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 20), 12);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 30), 1);
    // On tick 60 all three periods fall together, and the shorter period is posted first.
    EXPECT_EQ(std::vector<int>(tags.end() - 3, tags.end()), (std::vector<int>{10, 20, 30}));
    // Ticks 1 to 4 post one event each, and tick 5 posts its 10 followed by the first 20.
    EXPECT_EQ(std::vector<int>(tags.begin(), tags.begin() + 6), (std::vector<int>{10, 10, 10, 10, 10, 20}));

    core.Stop();
    // The default loop is shared by the tests in this process, so handles left open here would
    // carry over into the next one.
    base::uv::Loop::GetDefault()->CloseAll();
}

TEST(QelCoreRunTest, ServerThatCannotListenMakesRunStopWhatItStartedAndFail) {
    TempDirectory directory;
    auto websocket = std::make_shared<FakeWebsocket>();
    // Makes the fake server report that it could not start, which Run must pass on as its own
    // failure.
    websocket->startResult = false;
    auto communicator = std::make_shared<FakeCommunicator>();
    TestableQelCore core(communicator, nullptr, nullptr, OptionsWith(websocket, directory.File("none.json")));

    EXPECT_FALSE(core.Run());

    // Both parts were initialised before the server failed, which is why both must be stopped
    // again below.
    EXPECT_EQ(communicator->InitCount(), 1);
    EXPECT_EQ(communicator->InterfaceName(), "can0");  // no can option: the link's default
    EXPECT_EQ(websocket->initCount, 1);
    // The fakes keep weak pointers. Not expired means that the object was handed over and still
    // has an owner after the failed Run.
    EXPECT_FALSE(websocket->coreAdapter.expired());
    EXPECT_FALSE(communicator->ProductionDataGiven().expired());
    // Exactly one stop for each part that was started.
    EXPECT_EQ(communicator->StopCount(), 1);
    EXPECT_EQ(websocket->stopCount, 1);
    // The core timers are closed: nothing of the core is left on the loop.
    EXPECT_TRUE(core.TimersClosed());
    base::uv::Loop::GetDefault()->CloseAll();
}

struct HeartBeatCase {
    const char* name;
    const char* fileContent;  // null: no file
    // Heartbeats expected per handler call, 0 or 1. The test calls the handler twice and doubles
    // this.
    int heartBeats;
};

// Gives each row of the table below a test of its own, with a new directory, websocket and core.
class HeartBeatDecisionTest : public ::testing::TestWithParam<HeartBeatCase> {};

TEST_P(HeartBeatDecisionTest, SendsOnlyAboveWebVersion160) {
    const HeartBeatCase& param = GetParam();
    TempDirectory directory;
    const std::string file = directory.File("projectinfo.json");
    if (param.fileContent != nullptr) {
        TempDirectory::Write(file, param.fileContent);
    }
    auto websocket = std::make_shared<FakeWebsocket>();
    // Capturing starts before the core is built, so a parse error is counted whether it is logged
    // during construction or by the first heartbeat.
    LogCapture log;
    TestableQelCore core(nullptr, nullptr, nullptr, OptionsWith(websocket, file));

    // The handler works without Run. Two calls show that the decision is the same each time and
    // that an unreadable file is reported once, not once per heartbeat.
    core._qelHeartBeatTimerEvent();
    core._qelHeartBeatTimerEvent();

    EXPECT_EQ(websocket->heartBeatCount, 2 * param.heartBeats);
    EXPECT_EQ(log.Count("Sending heartbeat to all ws clients", "DEBUG"), 2U * param.heartBeats);
    // This line is logged at every call, whatever the decision turns out to be.
    EXPECT_EQ(log.Count("IF qel web version > 1.6.0 send heart beat from QEL", "DEBUG"), 2U);
    // Broken JSON is the one case that logs an error. A missing file, a missing key or a value of
    // the wrong type just means no heartbeat.
    const bool malformed = std::string(param.name) == "malformed";
    EXPECT_EQ(log.Count("Error parsing graphics project info file.", "ERROR"), malformed ? 1U : 0U);
}

// The limit itself, 1.6.0, and its beta send nothing, while 1.6.1 and the 1.7.0 release candidate
// do. A version must be a JSON string: the number 1.7 is not accepted. The malformed case lacks
// its closing brace. The last argument turns the case name into the test name, which gtest limits
// to letters, digits and underscores, hence v160 and not 1.6.0.
INSTANTIATE_TEST_SUITE_P(
    WebVersions, HeartBeatDecisionTest,
    ::testing::Values(HeartBeatCase{"v160", R"({"qelWebVersion": "1.6.0"})", 0},
                      HeartBeatCase{"v160beta", R"({"qelWebVersion": "1.6.0-beta"})", 0},
                      HeartBeatCase{"v161", R"({"qelWebVersion": "1.6.1"})", 1},
                      HeartBeatCase{"v170rc1", R"({"qelWebVersion": "1.7.0-rc1", "other": 1})", 1},
                      HeartBeatCase{"v200", R"({"qelWebVersion": "2.0.0"})", 1},
                      HeartBeatCase{"notAVersion", R"({"qelWebVersion": "latest"})", 0},
                      HeartBeatCase{"number", R"({"qelWebVersion": 1.7})", 0},
                      HeartBeatCase{"array", R"(["1.7.0"])", 0},
                      HeartBeatCase{"keyMissing", R"({"webVersion": "1.7.0"})", 0},
                      HeartBeatCase{"missing", nullptr, 0},
                      HeartBeatCase{"malformed", R"({"qelWebVersion": "1.7.0")", 0}),
    [](const ::testing::TestParamInfo<HeartBeatCase>& info) { return std::string(info.param.name); });

class StatisticsTest : public ::testing::Test {
protected:
    // Picks the statistics lines out of the trace output in logged order, so other trace messages
    // do not disturb the comparison. It reads everything captured since the last Clear.
    std::vector<std::string> StatisticsLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : log.Messages("TRACE")) {
            // With a start position of 0, rfind can match at the beginning alone, which makes this
            // a prefix test.
            if (line.rfind("Statistics: ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    TempDirectory directory;
    LogCapture log;
    std::shared_ptr<FakeCommunicator> communicator = std::make_shared<FakeCommunicator>();
    std::shared_ptr<FakeWebsocket> websocket = std::make_shared<FakeWebsocket>();
    // Must stay the last member: members are initialised in the order of declaration, and this one
    // uses the directory and both fakes. The log is then already capturing too.
    TestableQelCore core{communicator, nullptr, nullptr, OptionsWith(websocket, directory.File("none.json"))};
};

TEST_F(StatisticsTest, LinesShowCountersAndRatesThenTheCountersStartAgain) {
    communicator->SetFrameCounts(1234, 77);
    communicator->SetQueueSizes(3, 4);
    communicator->SetQueuedMessageCount(25);
    for (int i = 0; i < 13; ++i) {
        // The fake counts calls, so a null message is enough. These 13 are the sent count expected
        // below.
        communicator->SendRawMessage(nullptr);
    }
    websocket->rxCount = 37;
    websocket->txCount = 9;
    websocket->subscriberCount = 2;

    core._updateStatistics();
    // The rates are the message counts divided by ten with the fraction dropped: 25 gives 2, 13
    // gives 1, 37 gives 3 and 9 gives 0. The CAN rates come from the second column, not from the
    // frame counts 1234 and 77.
    EXPECT_EQ(StatisticsLines(), (std::vector<std::string>{
                                     "Statistics: CAN (rx/proc/rem/rate); (1234/25/3/2)",
                                     "Statistics: CAN (tx/proc/rem/rate); (77/13/4/1)",
                                     "Statistics: WebSocket (rx/rate); (37/3)",
                                     "Statistics: WebSocket (tx/rate); (9/0)",
                                     "Statistics: WebSocket (Subscribers count); (2)",
                                 }));

    // The message counters start again; the frame counts and queue sizes are the link's own.
    log.Clear();
    // Nothing is passed between the two calls, so the zeros below can only come from the reset in
    // the first one. The subscriber count is a current state and stays at 2.
    core._updateStatistics();
    EXPECT_EQ(StatisticsLines(), (std::vector<std::string>{
                                     "Statistics: CAN (rx/proc/rem/rate); (1234/0/3/0)",
                                     "Statistics: CAN (tx/proc/rem/rate); (77/0/4/0)",
                                     "Statistics: WebSocket (rx/rate); (0/0)",
                                     "Statistics: WebSocket (tx/rate); (0/0)",
                                     "Statistics: WebSocket (Subscribers count); (2)",
                                 }));
}

TEST_F(StatisticsTest, NothingPassedGivesZerosAndWithoutTraceNoLinesButCountersStillReset) {
    core._updateStatistics();
    // Fatal on a mismatch, because the next line reads the first element.
    ASSERT_EQ(StatisticsLines().size(), 5U);
    EXPECT_EQ(StatisticsLines()[0], "Statistics: CAN (rx/proc/rem/rate); (0/0/0/0)");

    // The daemon without the trace option: the default logger's trace level is off.
    el::Loggers::removeFlag(el::LoggingFlag::HierarchicalLogging);
    el::Logger* logger = el::Loggers::getLogger("default");
    logger->configurations()->set(el::Level::Trace, el::ConfigurationType::Enabled, "false");
    // Changes made through configurations() take effect when the logger is reconfigured.
    logger->reconfigure();
    log.Clear();
    communicator->SetQueuedMessageCount(40);
    websocket->rxCount = 5;
    core._updateStatistics();

    // Counters must start again even when no line is written. Otherwise the first lines after
    // trace is switched on would show everything since the start.
    EXPECT_TRUE(StatisticsLines().empty());
    EXPECT_EQ(communicator->GetQueuedMessageCount(), 0U);
    EXPECT_EQ(websocket->rxCount, 0U);
    // One reset for each of the two calls, with trace on and with trace off.
    EXPECT_EQ(websocket->resetCount, 2);

    // The logger belongs to the whole process, and other tests here read trace lines, so the level
    // is switched on again.
    logger->configurations()->set(el::Level::Trace, el::ConfigurationType::Enabled, "true");
    logger->reconfigure();
}

}  // namespace
}  // namespace qel::test
