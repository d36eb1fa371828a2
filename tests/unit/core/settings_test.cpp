// The settings store: the local settings file in a temporary directory, the pages' notifications
// through a fake web server, and the external settings fetched from a service on loopback.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uv/loop.h"
#include "core/ws/settings_updated_notification_message_parser.h"
#include "support/fake_settings_service.h"
#include "support/fake_websocket.h"
#include "support/fake_zero_conf_handler.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/temp_directory.h"

namespace qel::core {
namespace {

using nlohmann::json;
using test::TempDirectory;

// A row as the graphics package brings it; a flag of nullopt is left out.
json MakeRow(const std::string& title, const std::string& symbol, const std::string& description,
             const std::vector<std::pair<std::string, std::string>>& choices, std::optional<bool> external = false,
             std::optional<bool> overridden = false) {
    // The symbol and description are fixed; the flags follow only when given, so that tests can
    // tell a flag that is false from one that is missing.
    json current = {{"symbol", symbol}, {"description", description}};
    if (external) {
        current["isExternalSetting"] = *external;
    }
    if (overridden) {
        current["isOverridden"] = *overridden;
    }
    // The choices start as an array: a row without choices has [] here, unlike a row the store
    // appends itself, which has null.
    json row = {{"title", title}, {"currentSetting", current}, {"possibleChoices", json::array()}};
    for (const auto& [choiceSymbol, choiceDescription] : choices) {
        row["possibleChoices"].push_back({{"symbol", choiceSymbol}, {"description", choiceDescription}});
    }
    return row;
}

// A language and a Depth row can be put in; the rest is fixed. Tests also reach rows by position:
// Language 0, Depth 1, DistanceUnit 2, FuelEconomyUnit 3, Temperature 4, Speed 5.
json MakeDocument(const std::string& language = "en-US", json depth = nullptr) {
    // Null stands for "not given", as a default argument could not hold the usual Depth row as
    // readably.
    if (depth.is_null()) {
        depth = MakeRow("Depth", "m", "Meters", {{"m", "Meters"}, {"ft", "Feet"}, {"fa", "Fathoms"}});
    }
    return {{"version", "2.1"},
            {"Settings",
             {MakeRow("Language", language, "", {{"en-US", "English"}, {"de-DE", "Deutsch"}, {"sv-SE", "Svenska"}}),
              depth, MakeRow("DistanceUnit", "nm", "Nautical miles", {{"nm", "Nautical miles"}, {"km", "Kilometers"}}),
              MakeRow("FuelEconomyUnit", "l/h", "Liters per hour", {{"l/h", "Liters per hour"}, {"l/nm", "Liters per nm"}}),
              MakeRow("Temperature", "C", "Celsius", {{"C", "Celsius"}, {"F", "Fahrenheit"}}),
              MakeRow("Speed", "kn", "Knots", {{"kn", "Knots"}, {"km/h", "Kilometers per hour"}})}}};
}

// An external settings document as the networked display sends it.
json MakeExternal(const std::string& language, const std::string& depth) {
    // Distance, fuel economy and temperature differ from the local rows (km for nm, l/nm for l/h,
    // F for C), so that a merge shows. Some names differ as well: "Distance" here feeds the local
    // row "DistanceUnit".
    return {{"Language", language},
            {"Units",
             {{"Altitude", "m"},
              {"Atmospheric Pressure", "hPa"},
              {"Depth", depth},
              {"Distance", "km"},
              {"Flow Rate", "l/h"},
              {"Fuel Economy", "l/nm"},
              {"Gauge Pressure", "bar"},
              {"Speed", "kn"},
              {"Temperature", "F"},
              {"Volume", "l"},
              {"Wind Speed", "m/s"}}}};
}

// Gives the first row with the title, as a reference into the document passed in, which therefore
// has to live as long as the result is used.
const json& RowOf(const json& document, const std::string& title) {
    for (const json& row : document.at("Settings")) {
        if (row.at("title") == title) {
            return row;
        }
    }
    // A missing row ends the test with its title in the message; there is no row a reference could
    // be returned to.
    throw std::runtime_error("no row " + title);
}

// Most tests call Load, make writes or deliver external settings, and then compare three things:
// the file, the document in memory and the messages sent to the pages. Load starts the counts of
// messages and log lines afresh, so each loop round can use it.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        auto parsers = std::make_shared<ws::WsParsingHandler>();
        parsers->RegisterParser<ws::SettingsUpdatedNotificationMessageParser>();
        // The registry with this parser is what lets the store send its message; with a web server
        // that has none, a write is stored but nothing is sent.
        websocket->Init(parsers, nullptr, {}, {}, {}, {}, {}, {}, {});
    }
    void TearDown() override {
        // The store and the service work on the loop, so both are released before it is closed.
        settings.reset();
        service.reset();
        EXPECT_EQ(loop->CloseAll(), 0);
    }

    // A fresh store over the local file with this document (none: no file), initialised.
    void Load(const std::optional<json>& document) {
        // Loops load several documents in one test; without this, a load without a document would
        // find the file of the round before.
        std::remove(localFile.c_str());
        if (document) {
            TempDirectory::Write(localFile, document->dump());
        }
        settings = std::make_shared<Settings>(localFile, externalFile, loop);
        // A handler of its own for each store, so that a later Deliver resolves the browse of this
        // store and not that of the one before.
        zeroConf = std::make_shared<test::FakeZeroConfHandler>();
        settings->Init(websocket, zeroConf);
        // Clears what loading itself sent and logged. Tests about messages from construction or
        // Init therefore build the store by hand.
        websocket->sent.clear();
        log.Clear();
    }
    // The file as it stands once what waits to be written has been written.
    std::string LocalText() const {
        // Only the first write after a quiet spell goes to the file at once. Without the flush, a
        // second write made shortly after it would still be missing from the text.
        if (settings) {
            settings->Flush();
        }
        return TempDirectory::Read(localFile).value_or("");
    }
    // A missing file reads as empty text, which does not parse, so this throws instead of passing
    // for an empty document.
    json Saved() const { return json::parse(LocalText()); }
    // RowOf gives a reference into the temporary document from Saved. Returning by value copies
    // the setting before that temporary ends with the statement.
    json Current(const std::string& title) const { return RowOf(Saved(), title).at("currentSetting"); }
    // Counts the messages since the list was last cleared, and checks on the way that each is the
    // bare "settings updated" message: no data and no particular target.
    int Notifications() const {
        int count = 0;
        for (const test::FakeWebsocket::Sent& sent : websocket->sent) {
            EXPECT_EQ(sent.raw.messagetype, 0x30);
            EXPECT_EQ(sent.raw.messagecmd, 4);
            EXPECT_TRUE(sent.raw.data.empty());
            EXPECT_EQ(sent.target, nullptr);
            ++count;
        }
        return count;
    }
    // The networked display's service sends this text at the next browse pass; the store has it
    // once the reader has closed the connection.
    void Deliver(const std::string& text) {
        // Created at the first delivery and then kept, so that later deliveries in the same test
        // come from the same service.
        if (!service) {
            service = std::make_unique<test::FakeSettingsService>(loop);
        }
        service->Serve(text);
        // Read before the browse result is handed over, so that the wait is for this connection
        // and not for an earlier one that has already closed.
        const int closed = service->Closed();
        zeroConf->Resolve({service->Result()});
        // The loop has to run here, because the fetch makes progress only on it. A failed
        // assertion leaves this helper but not the calling test.
        ASSERT_TRUE(test::RunUntil(*loop, [&] { return service->Closed() == closed + 1; }));
    }

    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    test::LogCapture log;
    // Comes before the two paths, which are initialised from it.
    TempDirectory dir;
    const std::string localFile = dir.File("qelSettings.json");
    const std::string externalFile = dir.File("ostrelsettings.json");
    std::shared_ptr<test::FakeWebsocket> websocket = std::make_shared<test::FakeWebsocket>();
    std::shared_ptr<test::FakeZeroConfHandler> zeroConf = std::make_shared<test::FakeZeroConfHandler>();
    std::unique_ptr<test::FakeSettingsService> service;
    // Left empty, because the store reads the local file when it is set up and each test first
    // decides what that file holds.
    std::shared_ptr<Settings> settings;
};

TEST_F(SettingsTest, WithoutALocalFileNothingIsKnownAndTheLanguageIsTheFirst) {
    // Built by hand, as Load would clear the error line that is checked next.
    settings = std::make_shared<Settings>(localFile, externalFile, loop);
    settings->Init(websocket, zeroConf);
    EXPECT_TRUE(log.Contains("Failed loading settings file " + localFile, "ERROR"));
    EXPECT_TRUE(settings->GetSettingsJson().is_null());
    log.Clear();
    EXPECT_EQ(settings->GetLanguageIndex(), 0);
    // The message is the text of the standard library's exception for a missing map key: the
    // language is looked up, not found, and index 0 is given instead.
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Unknown setting: map::at"});
    EXPECT_EQ(settings->GetSetting("Depth"), "");
    // Init started the browse for the networked display's settings.
    ASSERT_EQ(zeroConf->Browsers().size(), 1u);
    EXPECT_EQ(zeroConf->Browsers()[0].key, "a31fdef7-e782-25c1-64c4-a4f49f234642");
}

// Index 0 is the answer for en-US and also the fallback for a locale the table does not have, such
// as xx-XX.
TEST_F(SettingsTest, TheLanguageIndexFollowsTheLanguageTable) {
    const std::vector<std::pair<std::string, int>> cases{
        {"sv-SE", 19}, {"de-DE", 9}, {"en-UK", 1}, {"en-US", 0}, {"xx-XX", 0}, {"", 0}};
    for (const auto& [locale, index] : cases) {
        SCOPED_TRACE(locale);
        Load(MakeDocument(locale));
        // The setting itself keeps the unknown locale; only the index falls back.
        EXPECT_EQ(settings->GetSetting("Language"), locale);
        EXPECT_EQ(settings->GetLanguageIndex(), index);
    }
}

TEST_F(SettingsTest, AnUnparsableLocalFileIsReportedAtInit) {
    // The array and the object are never closed, so parsing fails at the end of the text.
    TempDirectory::Write(localFile, "{\"Settings\": [");
    settings = std::make_shared<Settings>(localFile, externalFile, loop);
    settings->Init(websocket, zeroConf);
    // Comparing the whole list shows that the fault is reported once, without a second line about
    // a file that failed to load.
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Failed parsing settings file " + localFile});
    EXPECT_TRUE(settings->GetSettingsJson().is_null());
}

// The same nesting arrives three ways: in the file at start, in the file re-read for a write, and
// in the text from the network. The text around it is well formed, so only the depth can be the
// reason for the refusal.
TEST_F(SettingsTest, DocumentsNestedTooDeeplyAreRefusedAsMalformed) {
    // Nesting that would exhaust the stack when the document is copied, compared or destroyed.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const std::string deepLocal = R"({"version":"2.1","Settings":[],"x":)" + deep + "}";

    // The local file at start: as an unparsable file.
    TempDirectory::Write(localFile, deepLocal);
    settings = std::make_shared<Settings>(localFile, externalFile, loop);
    settings->Init(websocket, zeroConf);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Failed parsing settings file " + localFile});
    EXPECT_TRUE(settings->GetSettingsJson().is_null());

    // The local file read again for a write: the write goes on from the document in memory.
    Load(MakeDocument());
    TempDirectory::Write(localFile, deepLocal);
    // The write succeeds despite the unreadable file. Language is still en-US afterwards, which
    // shows that the whole document came from memory and not just the written row.
    EXPECT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Failed parsing settings file " + localFile});
    EXPECT_EQ(Current("Depth")["symbol"], "ft");
    EXPECT_EQ(Current("Language")["symbol"], "en-US");

    // The networked display's settings: nothing merged.
    log.Clear();
    // The Depth write above sent a message, which would spoil the count of zero at the end.
    websocket->sent.clear();
    // (The service's documents are limited to 64 KiB.)
    Deliver(R"({"Language":"de-DE","Units":)" + std::string(20000, '[') + std::string(20000, ']') + "}");
    // The brackets come to 40,000 characters, under the service's 65,536, so the text arrives
    // whole and is refused for its depth. The language before the fault is not merged either, as
    // parsing fails before any merge starts.
    settings->CheckGlobalSettings();
    EXPECT_TRUE(log.Contains("Error parsing settings json file: JSON nested deeper than 64 levels", "ERROR"));
    EXPECT_EQ(Current("Language")["symbol"], "en-US");
    EXPECT_EQ(Notifications(), 0);
}

TEST_F(SettingsTest, AWebWriteSavesTheRowCompactlyAndTellsThePages) {
    Load(MakeDocument());
    // The three flags are external, overridden and force; a plain write from a page sets none of
    // them.
    EXPECT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));
    // The caller passes only the symbol. "Feet" is taken from the row's choice with the symbol ft.
    EXPECT_EQ(Current("Depth"),
              (json{{"symbol", "ft"}, {"description", "Feet"}, {"isExternalSetting", false}, {"isOverridden", false}}));
    EXPECT_EQ(Saved()["version"], "2.1");
    EXPECT_EQ(LocalText(), Saved().dump());  // compact, members in byte order
    EXPECT_EQ(Notifications(), 1);
    EXPECT_EQ(settings->GetSetting("Depth"), "ft");
    // The document in memory and the file agree once the waiting writes are done.
    EXPECT_EQ(settings->GetSettingsJson(), Saved());
    EXPECT_TRUE(log.Contains("Updating setting Depth to ft isExternalSetting:0 isOverridden:0", "TRACE"));

    // A value that no choice has keeps the description.
    EXPECT_TRUE(settings->SetSettings("Depth", "cubits", false, false, false));
    // The symbol is not checked against the choices, so the row now holds cubits beside the
    // description of the value before.
    EXPECT_EQ(Current("Depth")["symbol"], "cubits");
    EXPECT_EQ(Current("Depth")["description"], "Feet");
}

// A plain write needs a row with neither flag set. An override passes on all rows tried here. A
// merge passes over an external row but not over an overridden one, unless it is forced, which is
// how a revert gets through. A missing flag counts as false.
TEST_F(SettingsTest, TheRowsFlagsDecideWhoMayWrite) {
    struct Case {
        const char* what;
        std::optional<bool> external, overridden;  // the row before; nullopt: the member is missing
        bool writeExternal, writeOverride, writeForce;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"plain row, web write", false, false, false, false, false, true},
        {"plain row, web override", false, false, false, true, false, true},
        {"plain row, merge", false, false, true, false, false, true},
        {"plain row, revert", false, false, true, false, true, true},
        {"external row, web write", true, false, false, false, false, false},
        {"external row, web override", true, false, false, true, false, true},
        {"external row, merge", true, false, true, false, false, true},
        {"overridden row, web write", false, true, false, false, false, false},
        {"overridden row, web override", false, true, false, true, false, true},
        {"overridden row, merge", false, true, true, false, false, false},
        {"overridden row, revert", false, true, true, false, true, true},
        {"row without flags, web write", std::nullopt, std::nullopt, false, false, false, true},
        {"external row without the other flag, web write", true, std::nullopt, false, false, false, false},
        {"overridden row without the other flag, web override", std::nullopt, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Load(MakeDocument("en-US", MakeRow("Depth", "m", "Meters", {{"m", "Meters"}, {"ft", "Feet"}}, c.external,
                                           c.overridden)));
        // Taken from the file and from memory, because a refused write must leave both as they
        // were.
        const std::string before = LocalText();
        const json memoryBefore = settings->GetSettingsJson();
        EXPECT_EQ(settings->SetSettings("Depth", "ft", c.writeExternal, c.writeOverride, c.writeForce), c.accepted);
        if (c.accepted) {
            // An accepted write sets both flags from its own arguments. After "overridden row,
            // revert" the row is external and no longer overridden, and a row without flags gains
            // both.
            EXPECT_EQ(Current("Depth"), (json{{"symbol", "ft"},
                                              {"description", "Feet"},
                                              {"isExternalSetting", c.writeExternal},
                                              {"isOverridden", c.writeOverride}}));
            EXPECT_EQ(Notifications(), 1);
        } else {
            // The text is compared, not only the values, so a refusal may not even reformat the
            // file.
            EXPECT_EQ(LocalText(), before);
            EXPECT_EQ(settings->GetSettingsJson(), memoryBefore);
            EXPECT_EQ(Notifications(), 0);
        }
    }
}

// The first Depth row would accept the write and the second, overridden one refuses it. One
// refusal stops the whole write, and the first row must not be left holding ft.
TEST_F(SettingsTest, ARefusedRowOfATitleThatAppearsTwiceLeavesTheFirstAlone) {
    json document = MakeDocument();
    document["Settings"].push_back(MakeRow("Depth", "m", "Meters", {}, false, true));
    Load(document);
    const json memoryBefore = settings->GetSettingsJson();
    EXPECT_FALSE(settings->SetSettings("Depth", "ft", false, false, false));
    // Checked in memory, where a change made to the first row before the refusal would show.
    EXPECT_EQ(settings->GetSettingsJson(), memoryBefore);
    EXPECT_EQ(Notifications(), 0);
}

TEST_F(SettingsTest, AWriteOfAnUndeclaredTitleAppendsARow) {
    Load(MakeDocument());
    EXPECT_TRUE(settings->SetSettings("VolumeRate", "l/min", false, false, false));
    const json rows = Saved()["Settings"];
    // The appended row has no description and null choices, since there was no declared choice to
    // take them from. Whoever reads the rows has to expect this shape.
    EXPECT_EQ(rows.back(), (json{{"title", "VolumeRate"},
                                 {"currentSetting",
                                  {{"symbol", "l/min"}, {"isExternalSetting", false}, {"isOverridden", false}}},
                                 {"possibleChoices", nullptr}}));
    // Exactly one row more: the write adds its own title and leaves the declared rows in place.
    EXPECT_EQ(rows.size(), MakeDocument()["Settings"].size() + 1);
    EXPECT_EQ(settings->GetSetting("VolumeRate"), "l/min");
}

// The pages write without a log-in: what one write may add is bounded, so that new titles and long
// values cannot grow the file (which every write rewrites) without end.
TEST_F(SettingsTest, WritesBeyondTheBoundsAreRefusedAndChangeNothing) {
    // Loaded once for the whole test: accepted cases stay in the document, and the row count
    // further down builds on them.
    Load(MakeDocument());
    const std::string atLimit(Settings::kMaxSettingText, 'v');
    const std::string overLimit(Settings::kMaxSettingText + 1, 'v');
    struct Case {
        const char* what;
        std::string key;
        std::string value;
        bool accepted;
    };
    // Each bound is tried at its last allowed length and one character beyond. The final case
    // shows that a new title within the bound does not help a value that is too long.
    const std::vector<Case> cases{
        {"value at the bound", "Depth", atLimit, true},
        {"value over the bound", "Depth", overLimit, false},
        {"new title at the bound", std::string(Settings::kMaxSettingText, 't'), "x", true},
        {"new title over the bound", std::string(Settings::kMaxSettingText + 1, 't'), "x", false},
        {"value over the bound on a new title", "Volume", overLimit, false},
    };
    // Pages may send them at will: the first refusal's line at once, the next ones within 10 s
    // counted in a later line.
    bool refusedBefore = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Also flushes the case before, so that a waiting write cannot change the file between
        // this reading and the comparison.
        const std::string before = LocalText();
        websocket->sent.clear();
        log.Clear();
        EXPECT_EQ(settings->SetSettings(c.key, c.value, false, false, false), c.accepted);
        EXPECT_EQ(Notifications(), c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_EQ(Current(c.key)["symbol"], c.value);
        } else {
            EXPECT_EQ(LocalText(), before);
            // The second case is the first refusal and gets the line; the two later ones fall
            // within the 10 s and add none.
            EXPECT_EQ(log.Count("Setting write refused", "WARNING"), refusedBefore ? 0u : 1u);
            refusedBefore = true;
        }
    }
    // The force flag of a revert does not lift the bounds either.
    EXPECT_FALSE(settings->SetSettings("Depth", overLimit, true, false, true));

    // New titles up to the row bound; beyond it a new title is refused, a known one still written.
    size_t rows = Saved()["Settings"].size();
    // Starts at 7 rows, the 6 of the document and the long title accepted above. With a bound of
    // 128 it adds 121, "Page setting 0" to "Page setting 120".
    for (size_t i = 0; rows < Settings::kMaxSettingRows; ++i, ++rows) {
        ASSERT_TRUE(settings->SetSettings("Page setting " + std::to_string(i), "1", false, false, false));
    }
    EXPECT_EQ(Saved()["Settings"].size(), Settings::kMaxSettingRows);
    const std::string full = LocalText();
    log.Clear();
    websocket->sent.clear();
    EXPECT_FALSE(settings->SetSettings("One more", "1", false, false, false));
    EXPECT_EQ(LocalText(), full);
    EXPECT_EQ(Notifications(), 0);
    // This refusal has its line at once, although the refusals for length came shortly before.
    EXPECT_TRUE(log.Contains("Setting write refused: no new setting \"One more\" beyond 128 settings", "WARNING"));
    EXPECT_EQ(settings->GetSetting("One more"), "");
    // A known title replaces its value in place and needs no new row, so a full document can still
    // be edited.
    EXPECT_TRUE(settings->SetSettings("Page setting 0", "2", false, false, false));
    EXPECT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));
    EXPECT_EQ(Saved()["Settings"].size(), Settings::kMaxSettingRows);
}

// With no file to read again, a write goes by the document in memory, both for its flags and for
// its content.
TEST_F(SettingsTest, WithTheLocalFileGoneAWriteUsesTheRowsInMemory) {
    Load(MakeDocument("en-US", MakeRow("Depth", "fa", "Fathoms", {{"m", "Meters"}, {"fa", "Fathoms"}}, false, true)));
    std::remove(localFile.c_str());
    // The overridden row still refuses a plain write: no second row is made for it.
    EXPECT_FALSE(settings->SetSettings("Depth", "m", false, false, false));
    // A refused write does not bring the file back.
    EXPECT_FALSE(TempDirectory::Exists(localFile));

    // An accepted write creates the file again with the whole document, not just the changed row:
    // the row count is that of the loaded document, and Depth keeps fa.
    EXPECT_TRUE(settings->SetSettings("Temperature", "F", false, false, false));
    const json saved = Saved();
    EXPECT_EQ(saved["Settings"].size(), MakeDocument()["Settings"].size());
    EXPECT_EQ(RowOf(saved, "Temperature")["currentSetting"]["symbol"], "F");
    EXPECT_EQ(RowOf(saved, "Depth")["currentSetting"]["symbol"], "fa");
}

// A write first looks whether the file has changed since it was read and, if so, starts from the
// new one. Otherwise the old document would overwrite what the package brought.
TEST_F(SettingsTest, EachWriteTakesUpTheFileAsItIsNow) {
    Load(MakeDocument());
    // A newly installed graphics package brings another file.
    json replaced = MakeDocument();
    replaced["version"] = "3.0";
    // Position 4 is Temperature. Its value and the version mark the new file, so the result shows
    // which document the write was applied to.
    replaced["Settings"][4]["currentSetting"]["symbol"] = "F";
    TempDirectory::Write(localFile, replaced.dump());
    // Installed later than the file was read (the same size, within one tick of the file system's
    // clock, would not be told apart from the file read).
    std::filesystem::last_write_time(localFile, std::filesystem::last_write_time(localFile) + std::chrono::seconds(2));
    EXPECT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));
    // Version 3.0 and F come from the replaced file and ft from the write: the two are combined,
    // with nothing left from the first document.
    EXPECT_EQ(Saved()["version"], "3.0");
    EXPECT_EQ(Current("Temperature")["symbol"], "F");
    EXPECT_EQ(Current("Depth")["symbol"], "ft");

    // An unparsable file is replaced by the document held in memory, with the write.
    TempDirectory::Write(localFile, "not json");
    log.Clear();
    EXPECT_TRUE(settings->SetSettings("Speed", "km/h", false, false, false));
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Failed parsing settings file " + localFile});
    // The document in memory is by now the one taken up with version 3.0, so that is what replaces
    // the unparsable text.
    EXPECT_EQ(Saved()["version"], "3.0");
    EXPECT_EQ(Current("Speed")["symbol"], "km/h");
}

// The exception reaches the caller, and the change must be undone or not yet made by then: memory,
// file and pages stay as before.
TEST_F(SettingsTest, AWriteThatCannotBeStoredChangesNothing) {
    struct Case {
        const char* what;
        json document;
        std::string key;
        std::string value;
    };
    // The first value passes into the document but cannot be written out, as the JSON library
    // refuses text that is not UTF-8. The other two documents parse but have no array of rows to
    // work on.
    const std::vector<Case> cases{
        {"value not UTF-8", MakeDocument(), "Depth", "\xff\xfe"},
        {"settings not an array", json{{"Settings", json::object()}}, "Depth", "ft"},
        {"document not an object", json::array({1, 2}), "Depth", "ft"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.document);
        const std::string before = LocalText();
        const json memoryBefore = settings->GetSettingsJson();
        // The exact exception type is expected; callers that let pages write have to be ready for
        // it.
        EXPECT_THROW(settings->SetSettings(c.key, c.value, false, false, false), json::type_error);
        EXPECT_EQ(LocalText(), before);
        EXPECT_EQ(settings->GetSettingsJson(), memoryBefore);
        EXPECT_EQ(Notifications(), 0);
    }
}

TEST_F(SettingsTest, WithoutTheWebServerAWriteStandsUntold) {
    Load(MakeDocument());
    // Init takes weak pointers, so with this reset the store finds the server gone. The write is
    // still accepted and saved.
    websocket.reset();
    EXPECT_TRUE(settings->SetSettings("Depth", "ft", false, false, false));
    EXPECT_EQ(Current("Depth")["symbol"], "ft");

    // A server that has no parser registry yet tells nobody either.
    auto bare = std::make_shared<test::FakeWebsocket>();
    settings = std::make_shared<Settings>(localFile, externalFile, loop);
    // A new store on the same file, this time with a server that exists but was never initialised.
    settings->Init(bare, zeroConf);
    EXPECT_TRUE(settings->SetSettings("Depth", "m", false, false, false));
    EXPECT_TRUE(bare->sent.empty());
}

// A revert reads the external file at the time of the call, looks up the title's value and writes
// it with the force flag, so it also gets through to an overridden row.
TEST_F(SettingsTest, ARevertTakesTheValueFromTheExternalSettingsFile) {
    TempDirectory::Write(externalFile, MakeExternal("sv-SE", "ft").dump());
    Load(MakeDocument("en-US", MakeRow("Depth", "fa", "Fathoms", {{"ft", "Feet"}, {"fa", "Fathoms"}}, false, true)));
    settings->RevertSettingToExternal("Depth");
    // The row is marked external and no longer overridden, so later merges reach it again. The
    // description follows from the choice ft.
    EXPECT_EQ(Current("Depth"),
              (json{{"symbol", "ft"}, {"description", "Feet"}, {"isExternalSetting", true}, {"isOverridden", false}}));
    settings->RevertSettingToExternal("Language");
    EXPECT_EQ(Current("Language")["symbol"], "sv-SE");
    // The index follows the reverted language at once, without a new Init.
    EXPECT_EQ(settings->GetLanguageIndex(), 19);
    // One message for each of the two reverts.
    EXPECT_EQ(Notifications(), 2);

    // The networked display publishes no speed: the value is kept.
    const std::string before = LocalText();
    settings->RevertSettingToExternal("Speed");
    EXPECT_EQ(LocalText(), before);
    EXPECT_EQ(log.Messages("WARNING"),
              std::vector<std::string>{"Setting Speed has no external value; not reverted (1 such since the last such line)"});

    // Without an external settings file the failure goes to the caller.
    std::remove(externalFile.c_str());
    // The missing file is read as text that does not parse, so the caller gets a parse error. The
    // local file keeps its values.
    EXPECT_THROW(settings->RevertSettingToExternal("Depth"), json::parse_error);
    EXPECT_EQ(LocalText(), before);
}

TEST_F(SettingsTest, ChangedExternalSettingsAreSavedAndMergedExceptOverOverriddenRows) {
    // Depth is overridden here, so it has to keep fa while the other rows take the external
    // values.
    Load(MakeDocument("en-US", MakeRow("Depth", "fa", "Fathoms", {{"ft", "Feet"}, {"fa", "Fathoms"}}, false, true)));
    const std::string text = MakeExternal("de-DE", "ft").dump();
    Deliver(text);
    settings->CheckGlobalSettings();
    // The text is saved exactly as it was received; later checks compare against this file to
    // detect a change.
    EXPECT_EQ(TempDirectory::Read(externalFile), text);
    EXPECT_EQ(Current("Language")["symbol"], "de-DE");
    EXPECT_EQ(Current("Language")["isExternalSetting"], true);
    EXPECT_EQ(Current("Depth")["symbol"], "fa");
    EXPECT_EQ(Current("Depth")["isOverridden"], true);
    EXPECT_EQ(Current("DistanceUnit"),
              (json{{"symbol", "km"}, {"description", "Kilometers"}, {"isExternalSetting", true}, {"isOverridden", false}}));
    EXPECT_EQ(Current("FuelEconomyUnit")["symbol"], "l/nm");
    EXPECT_EQ(Current("Temperature")["symbol"], "F");
    EXPECT_EQ(Current("Speed")["symbol"], "kn");  // read, not merged
    EXPECT_EQ(settings->GetLanguageIndex(), 9);
    // Language, DistanceUnit, FuelEconomyUnit and Temperature make four. Depth refuses the merge
    // and Speed is not merged, so neither sends a message.
    EXPECT_EQ(Notifications(), 4);
    EXPECT_TRUE(log.Contains("External settings: Change detected. Processing.", "TRACE"));

    // The next call finds the file equal and merges nothing; so does the same text fetched again.
    settings->CheckGlobalSettings();
    EXPECT_EQ(log.Count("External settings have not been changed.", "TRACE"), 1u);
    Deliver(text);
    // Several calls, as a single one might not do a comparison; the count staying at four shows
    // that none of them merged.
    for (int i = 0; i < 10; ++i) {
        settings->CheckGlobalSettings();
    }
    EXPECT_EQ(Notifications(), 4);
}

TEST_F(SettingsTest, AnUnchangedTextIsComparedWithTheFileEvery51Calls) {
    const std::string text = MakeExternal("de-DE", "ft").dump();
    // The file already holds the text that will be delivered, so each comparison finds no change
    // and leaves only its log line.
    TempDirectory::Write(externalFile, text);
    Load(MakeDocument());
    Deliver(text);
    std::vector<int> comparisons;
    for (int call = 1; call <= 103; ++call) {
        // The line is written only when a comparison is made, so a higher count after the call
        // marks that call as one that compared.
        const size_t before = log.Count("External settings have not been changed.");
        settings->CheckGlobalSettings();
        if (log.Count("External settings have not been changed.") > before) {
            comparisons.push_back(call);
        }
    }
    // The first call compares because a text has just arrived. After that it takes 51 calls each
    // time: 1 + 51 = 52 and 52 + 51 = 103.
    EXPECT_EQ(comparisons, (std::vector<int>{1, 52, 103}));
    EXPECT_EQ(Notifications(), 0);
}

// Between comparisons the store does not look at the external file, so its removal goes unnoticed
// until the counter runs out.
TEST_F(SettingsTest, ARemovedExternalSettingsFileIsWrittenAndMergedAgainAtTheNextForcedComparison) {
    Load(MakeDocument());
    const std::string text = MakeExternal("de-DE", "ft").dump();
    Deliver(text);
    settings->CheckGlobalSettings();  // saves and merges
    settings->CheckGlobalSettings();  // finds the file equal; the counter starts again
    const int merged = Notifications();
    // Five here, not four as with an overridden Depth: this Depth row is plain and takes the
    // external value too.
    EXPECT_EQ(merged, 5);
    std::remove(externalFile.c_str());
    int call = 0;
    // The limit of 60 keeps the test from running forever if the file never comes back.
    while (!TempDirectory::Exists(externalFile) && call < 60) {
        settings->CheckGlobalSettings();
        ++call;
    }
    EXPECT_EQ(call, 51);
    EXPECT_EQ(TempDirectory::Read(externalFile), text);
    // The second merge writes the same five rows again and sends five more messages, 10 in all,
    // though their values did not change.
    EXPECT_EQ(Notifications(), 2 * merged);
}

TEST_F(SettingsTest, AFaultyExternalTextMergesWhatCameBeforeTheFault) {
    struct Case {
        const char* what;
        std::function<std::string()> text;
        int writes;
        const char* errorPart;
    };
    // Values are read in sequence and Language is written first. A missing Altitude or a numeric
    // Depth stops before a unit is written, leaving 1 write. A missing Wind Speed comes after the
    // four merged units, leaving 5. Text that does not parse leaves 0.
    const std::vector<Case> cases{
        {"no wind speed",
         [] {
             json external = MakeExternal("de-DE", "ft");
             external["Units"].erase("Wind Speed");
             return external.dump();
         },
         5, "Wind Speed"},
        {"no altitude",
         [] {
             json external = MakeExternal("de-DE", "ft");
             external["Units"].erase("Altitude");
             return external.dump();
         },
         1, "Altitude"},
        {"depth not text",
         [] {
             json external = MakeExternal("de-DE", "ft");
             external["Units"]["Depth"] = 3;
             return external.dump();
         },
         1, "type must be string"},
        {"not JSON", [] { return std::string("{\"Language\": "); }, 0, "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the text saved by the round before, so that each case starts without an external
        // file.
        std::remove(externalFile.c_str());
        Load(MakeDocument());
        const std::string text = c.text();
        Deliver(text);
        settings->CheckGlobalSettings();
        EXPECT_EQ(Notifications(), c.writes);
        const std::vector<std::string> errors = log.Messages("ERROR");
        ASSERT_FALSE(errors.empty());
        // Searching backwards from position 0 can only match at the start, so this checks that the
        // line begins with the given text.
        EXPECT_EQ(errors.back().rfind("Error parsing settings json file: ", 0), 0u) << errors.back();
        EXPECT_NE(errors.back().find(c.errorPart), std::string::npos) << errors.back();
        // Even a faulty text is saved. That makes the next check find it unchanged, so the writes
        // before the fault are not repeated on every call.
        EXPECT_EQ(TempDirectory::Read(externalFile), text);
        // The text is not merged again while it stays the same.
        settings->CheckGlobalSettings();
        EXPECT_EQ(Notifications(), c.writes);
    }
}

}  // namespace
}  // namespace qel::core
