// How the pages' setting writes reach the settings file: the document in memory answers at once,
// the file follows at once after a quiet spell, otherwise 5 s after its last write, always with the
// latest document; a file a graphics package replaced meanwhile wins; the core's stop writes what
// waits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/coalesced_writer.h"
#include "base/uv/loop.h"
#include "core/qel_core.h"
#include "core/settings.h"
#include "core/ws/settings_updated_notification_message_parser.h"
#include "core/ws/ws_message_parsers.h"
#include "support/fake_system_time.h"
#include "support/fake_websocket.h"
#include "support/fake_zero_conf_handler.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class ManualWriteTimer : public base::CoalescedWriter::ITimer {
public:
    void Arm(base::CoalescedWriter::Clock::duration delay, std::function<void()> fire) override {
        armed = true;
        this->delay = delay;
        due = clock->Now() + delay;
        _fire = std::move(fire);
    }
    void Disarm() override { armed = false; }
    void Fire() {
        armed = false;
        _fire();
    }
    explicit ManualWriteTimer(std::shared_ptr<FakeSystemTime> clock) : clock(std::move(clock)) {}

    std::shared_ptr<FakeSystemTime> clock;
    bool armed = false;
    base::CoalescedWriter::Clock::duration delay{};
    base::CoalescedWriter::Clock::time_point due{};

private:
    std::function<void()> _fire;
};

json Document(const std::string& version = "2.1") {
    json rows = json::array();
    for (const char* title : {"Language", "Depth", "Temperature", "Speed"}) {
        rows.push_back({{"title", title},
                        {"currentSetting",
                         {{"symbol", "x"}, {"description", "X"}, {"isExternalSetting", false}, {"isOverridden", false}}}});
    }
    return {{"version", version}, {"Settings", rows}};
}

std::string SymbolOf(const json& document, const std::string& title) {
    for (const json& row : document.at("Settings")) {
        if (row.at("title") == title) {
            return row.at("currentSetting").at("symbol").get<std::string>();
        }
    }
    return {};
}

class SettingsStorageTest : public ::testing::Test {
protected:
    SettingsStorageTest() {
        auto parsers = std::make_shared<core::ws::WsParsingHandler>();
        parsers->RegisterParser<core::ws::SettingsUpdatedNotificationMessageParser>();
        websocket->Init(parsers, nullptr, {}, {}, {}, {}, {}, {}, {});
        TempDirectory::Write(localFile, Document().dump());
        auto owned = std::make_unique<ManualWriteTimer>(clock);
        timer = owned.get();
        settings = std::make_shared<core::Settings>(localFile, dir.File("external.json"), loop, clock, std::move(owned));
        settings->Init(websocket, std::make_shared<FakeZeroConfHandler>());
    }
    ~SettingsStorageTest() override {
        settings.reset();
        EXPECT_EQ(loop->CloseAll(), 0);
    }

    json OnDisk() const { return json::parse(TempDirectory::Read(localFile).value_or("null")); }

    // Moves the clock on, firing the write timer when it is due meanwhile.
    void Pass(std::chrono::milliseconds step) {
        const auto end = clock->Now() + step;
        while (timer->armed && timer->due <= end) {
            clock->SetNow(timer->due);
            timer->Fire();
        }
        clock->SetNow(end);
    }

    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    std::shared_ptr<FakeSystemTime> clock = std::make_shared<FakeSystemTime>();
    TempDirectory dir;
    const std::string localFile = dir.File("qelSettings.json");
    std::shared_ptr<FakeWebsocket> websocket = std::make_shared<FakeWebsocket>();
    ManualWriteTimer* timer = nullptr;
    std::shared_ptr<core::Settings> settings;
};

// A page writing 20 times a second for a minute: every write is answered and told to the pages at
// once, and the file is written at once, then once every 5 s, 13 times in all instead of 1,200.
TEST_F(SettingsStorageTest, AFloodOfWritesReachesTheFileAtOnceThenOnceEveryFiveSeconds) {
    const int writes = 1200;
    for (int i = 0; i < writes; ++i) {
        const std::string value = "v" + std::to_string(i);
        ASSERT_TRUE(settings->SetSettings("Depth", value, false, false, false));
        EXPECT_EQ(settings->GetSetting("Depth"), value);
        EXPECT_EQ(SymbolOf(settings->GetSettingsJson(), "Depth"), value);
        if (i == 0) {
            EXPECT_EQ(SymbolOf(OnDisk(), "Depth"), "v0");  // the first at once
        }
        if (i == 1) {
            EXPECT_EQ(SymbolOf(OnDisk(), "Depth"), "v0");  // the second waits
        }
        Pass(50ms);
    }
    EXPECT_EQ(websocket->sent.size(), static_cast<size_t>(writes));  // "settings updated" for each
    EXPECT_GE(settings->FileWrites(), 12U);
    EXPECT_LE(settings->FileWrites(), 13U);

    // The last write reaches the file within 5 s of the write before it.
    Pass(5s);
    EXPECT_FALSE(settings->WritePending());
    EXPECT_EQ(SymbolOf(OnDisk(), "Depth"), "v1199");
    EXPECT_EQ(OnDisk(), settings->GetSettingsJson());
    EXPECT_FALSE(timer->armed);
}

TEST_F(SettingsStorageTest, ReplacedFileIsTakenUpAndWinsOverAWaitingWrite) {
    LogCapture log;
    ASSERT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));  // written at once
    Pass(1s);
    ASSERT_TRUE(settings->SetSettings("Speed", "kn", false, false, false));  // waits
    ASSERT_TRUE(settings->WritePending());

    // A graphics package is installed meanwhile.
    json installed = Document("3.0");
    installed["Settings"][2]["currentSetting"]["symbol"] = "F";
    TempDirectory::Write(localFile, installed.dump());
    std::filesystem::last_write_time(localFile, std::filesystem::last_write_time(localFile) + 2s);
    Pass(5s);
    EXPECT_EQ(OnDisk(), installed);  // not overwritten by the document of before
    EXPECT_TRUE(log.Contains("was replaced; taken up instead of the waiting writes", "INFO"));

    // The next write applies to the package's file.
    Pass(5s);
    ASSERT_TRUE(settings->SetSettings("Depth", "m", false, false, false));
    EXPECT_EQ(OnDisk()["version"], "3.0");
    EXPECT_EQ(SymbolOf(OnDisk(), "Temperature"), "F");
    EXPECT_EQ(SymbolOf(OnDisk(), "Depth"), "m");
}

TEST_F(SettingsStorageTest, FlushWritesWhatWaitsAndAFailedWriteIsTriedAgain) {
    ASSERT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));
    Pass(1s);
    ASSERT_TRUE(settings->SetSettings("Depth", "m", false, false, false));
    EXPECT_EQ(SymbolOf(OnDisk(), "Depth"), "ft");
    EXPECT_TRUE(settings->Flush());
    EXPECT_EQ(SymbolOf(OnDisk(), "Depth"), "m");

    // The directory cannot take the file: the write fails, is logged, and goes when it can.
    LogCapture log;
    Pass(10s);
    const std::string moved = dir.File("elsewhere.json");
    std::filesystem::rename(localFile, moved);
    std::filesystem::create_directory(localFile + ".new");  // the writer's temporary name is taken
    ASSERT_TRUE(settings->SetSettings("Depth", "fa", false, false, false));
    EXPECT_TRUE(settings->WritePending());
    EXPECT_TRUE(log.Contains("Could not write the settings file " + localFile, "ERROR"));
    ASSERT_TRUE(timer->armed);
    std::filesystem::remove(localFile + ".new");
    Pass(5s);
    EXPECT_FALSE(settings->WritePending());
    EXPECT_EQ(SymbolOf(OnDisk(), "Depth"), "fa");
}

// The core's stop (SIGINT) writes the settings that wait.
TEST(SettingsAtStopTest, TheCoresStopWritesTheWaitingSettings) {
    TempDirectory directory;
    const std::string localFile = directory.File("qelSettings.json");
    TempDirectory::Write(localFile, Document().dump());
    auto settings = std::make_shared<core::Settings>(localFile, directory.File("external.json"));
    core::QelCoreOptions options;
    options.websocket = std::make_shared<FakeWebsocket>();
    options.internalApiPort = 0;
    options.apiHost = "127.0.0.1";
    options.apiPort = 0;
    options.projectInfoFile = directory.File("none.json");
    options.signalInfoFile = directory.File("none.signals");
    options.productionDataFile = directory.File("none.production");
    options.apiSettingsFile = directory.File("none.api");
    {
        core::QelCore core(nullptr, nullptr, settings, options);
        ASSERT_TRUE(core.Run());  // the fake server returns at once
        ASSERT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));
        ASSERT_TRUE(settings->SetSettings("Depth", "m", false, false, false));
        ASSERT_TRUE(settings->WritePending());
        core.Stop();
        EXPECT_FALSE(settings->WritePending());
        EXPECT_EQ(SymbolOf(json::parse(TempDirectory::Read(localFile).value_or("null")), "Depth"), "m");
    }
    settings.reset();
    base::uv::Loop::GetDefault()->CloseAll();
}

}  // namespace
}  // namespace qel::test
