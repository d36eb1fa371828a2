// The settings reader: the store's document as rows for the gRPC side.
#include "core/settings_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/isettings.h"
#include "support/log_capture.h"

namespace qel::core {

// Found by argument lookup, for the comparisons below.
bool operator==(const SettingValue& a, const SettingValue& b) {
    // All four members count, so a reader that mixes up the two flags or drops a description fails
    // the comparisons.
    return a.symbol == b.symbol && a.description == b.description && a.isOverridden == b.isOverridden &&
           a.isExternalSetting == b.isExternalSetting;
}

namespace {

using nlohmann::json;

// A store that only holds a document.
class DocumentSettings : public ISettings {
public:
    void CheckGlobalSettings() override {}
    bool SetSettings(const std::string&, const std::string&, bool, bool, bool) override { return false; }
    std::string GetSetting(const std::string&) const override { return {}; }
    uint8_t GetLanguageIndex() override { return 0; }
    void RevertSettingToExternal(const std::string&) override {}
    // Returns the member itself, so a test can change the document after the reader was built and
    // the next read sees it.
    const nlohmann::json& GetSettingsJson() override { return document; }
    void Init(std::weak_ptr<ws::IWebsocket>, std::weak_ptr<IZeroConfHandler>) override {}

    // Starts as JSON null, the state of a store that has loaded no file.
    json document;
};

// Builds a row whose description is derived from the symbol, "ft" giving "ft text". Without flags
// both flag members are missing, and without choices there is the single choice a.
json Row(const std::string& title, const std::string& symbol, json flags = json::object(),
         json choices = json::array({{{"symbol", "a"}, {"description", "A"}}})) {
    json current = {{"symbol", symbol}, {"description", symbol + " text"}};
    // Adds the given flags to the current setting; a null or wrongly typed flag goes in as it is,
    // which the tests for odd rows need.
    current.update(flags);
    return {{"title", title}, {"currentSetting", current}, {"possibleChoices", choices}};
}

class SettingsReaderTest : public ::testing::Test {
protected:
    std::vector<std::string> Titles(const std::vector<SettingsRow>& rows) {
        std::vector<std::string> titles;
        for (const SettingsRow& row : rows) {
            titles.push_back(row.title);
        }
        return titles;
    }

    test::LogCapture log;
    std::shared_ptr<DocumentSettings> store = std::make_shared<DocumentSettings>();
    // Declared after the store it is built from. It does not keep the store alive: once the
    // fixture's pointer is reset, the reader finds nothing.
    SettingsReader reader{store};
};

TEST_F(SettingsReaderTest, GivesOneRowPerSettingInDocumentOrder) {
    // The three rows differ in what they leave open: Language has both flags, Depth lacks one, and
    // Speed has a null flag and null choices.
    store->document = {
        {"Settings",
         {Row("Language", "de-DE", {{"isExternalSetting", true}, {"isOverridden", false}},
              {{{"symbol", "en-US"}, {"description", "English"}}, {{"symbol", "de-DE"}, {"description", "Deutsch"}}}),
          Row("Depth", "ft", {{"isOverridden", true}}), Row("Speed", "kn", {{"isOverridden", nullptr}}, nullptr)}}};
    const std::vector<SettingsRow> rows = reader.GetSettings();
    ASSERT_EQ(Titles(rows), (std::vector<std::string>{"Language", "Depth", "Speed"}));
    // The braces follow the order symbol, description, isOverridden, isExternalSetting, so "false,
    // true" is an external row that is not overridden.
    EXPECT_EQ(rows[0].currentSetting, (SettingValue{"de-DE", "de-DE text", false, true}));
    EXPECT_EQ(rows[0].possibleChoices,
              (std::vector<SettingValue>{{"en-US", "English", false, false}, {"de-DE", "Deutsch", false, false}}));
    EXPECT_EQ(rows[1].currentSetting, (SettingValue{"ft", "ft text", true, false}));  // a missing flag is false
    // A null flag reads as false, like a missing one, and null choices give an empty list instead
    // of ending the read.
    EXPECT_EQ(rows[2].currentSetting, (SettingValue{"kn", "kn text", false, false}));
    EXPECT_TRUE(rows[2].possibleChoices.empty());
    EXPECT_EQ(log.Count("", "ERROR"), 0u);
    EXPECT_TRUE(log.Contains("Settings in settings reader", "DEBUG"));
    EXPECT_TRUE(log.Contains(store->document.dump(), "DEBUG"));
}

TEST_F(SettingsReaderTest, ABrokenRowEndsTheListWithAnErrorLine) {
    // A row the store appended for a title the graphics package did not declare has no description.
    const json appended = {{"title", "VolumeRate"},
                           {"currentSetting", {{"symbol", "l/min"}, {"isExternalSetting", false}, {"isOverridden", false}}},
                           {"possibleChoices", nullptr}};
    // Four different faults: no description, no title, a choice without a description, and a flag
    // that is text instead of a boolean.
    const std::vector<json> broken{
        appended,
        {{"currentSetting", {{"symbol", "x"}, {"description", "X"}}}},
        Row("Volume", "l", json::object(), {{{"symbol", "l"}}}),
        Row("Volume", "l", {{"isOverridden", "yes"}}),
    };
    for (const json& row : broken) {
        SCOPED_TRACE(row.dump());
        // Each round expects exactly one error line, so the lines of the round before have to go.
        log.Clear();
        // The broken row is third of four. The two before it are kept, and Speed after it is lost
        // although it is well formed.
        store->document = {{"Settings", {Row("Language", "en-US"), Row("Depth", "m"), row, Row("Speed", "kn")}}};
        EXPECT_EQ(Titles(reader.GetSettings()), (std::vector<std::string>{"Language", "Depth"}));
        EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Failed using SettingsJson in settings Reader"});
    }
}

TEST_F(SettingsReaderTest, GetSettingFindsTheRowOfATitle) {
    store->document = {{"Settings",
                        {Row("Language", "en-US"), Row("Depth", "m", {{"isExternalSetting", true}}),
                         Row("Depth", "ft", json::object(), {{{"symbol", "b"}, {"description", "B"}}})}}};
    // This row has no flags in the document, so both read as false here as they do in the full
    // list.
    const SettingsRow language = reader.GetSetting("Language");
    EXPECT_EQ(language.title, "Language");
    EXPECT_EQ(language.currentSetting, (SettingValue{"en-US", "en-US text", false, false}));

    // Of two rows with the title, the later gives the value; the choices of both are collected.
    const SettingsRow depth = reader.GetSetting("Depth");
    // The first Depth row was external; its flag is replaced along with its value. Choice a comes
    // from the first row's default and b from the second row.
    EXPECT_EQ(depth.currentSetting, (SettingValue{"ft", "ft text", false, false}));
    EXPECT_EQ(depth.possibleChoices, (std::vector<SettingValue>{{"a", "A", false, false}, {"b", "B", false, false}}));

    // An unknown title gives a default row and no error, so a caller has to recognise it by the
    // empty title.
    const SettingsRow unknown = reader.GetSetting("Altitude");
    EXPECT_EQ(unknown.title, "");
    EXPECT_EQ(unknown.currentSetting, SettingValue{});
    EXPECT_TRUE(unknown.possibleChoices.empty());
    EXPECT_EQ(log.Count("", "ERROR"), 0u);
}

TEST_F(SettingsReaderTest, NothingWithoutAStoreOrADocument) {
    // No local settings file: the store's document is null.
    EXPECT_TRUE(reader.GetSettings().empty());
    EXPECT_EQ(reader.GetSetting("Language").title, "");
    EXPECT_EQ(log.Count("", "ERROR"), 0u);

    // The document now holds a row, so the empty results below can only come from the missing
    // store.
    store->document = {{"Settings", {Row("Language", "en-US")}}};
    store.reset();
    log.Clear();
    EXPECT_TRUE(reader.GetSettings().empty());
    EXPECT_EQ(reader.GetSetting("Language").title, "");
    // Not even the debug lines of a normal read appear, since there is no document to write out.
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace qel::core
