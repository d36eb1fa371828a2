// The channel cache: lookup by id, the status life of a channel, signal-info.json loading and the
// channel configuration reply.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/gateway/channel_configuration_reply.h"
#include "base/gateway/mfd_status_update.h"
#include "base/json_reader.h"
#include "core/mfd_channel_collection.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

using core::MfdChannel;
using core::MfdChannelCollection;

// These texts are matched against the captured log, so rewording either message in the collection
// means changing it here as well.
constexpr char kOver500[] = "MFD CHANNEL OVER 500!";
constexpr char kEntryError[] = "Json error reading signal info for channel.";

// Only the first two bytes are given; aggregate initialisation sets the other eight to zero.
const std::array<uint8_t, 10> kDimmerStatus{0x01, 0x32};

TEST(MfdChannelCollectionTest, LooksUpIdsOneTo500AndRejectsOthersWithALog) {
    LogCapture log;
    MfdChannelCollection channels;

    ASSERT_EQ(channels.GetChannels().size(), 500u);
    // Ids start at 1 and the array at 0, so id 1 is element 0 and id 500 is element 499.
    for (uint32_t id = 1; id <= 500; ++id) {
        const auto channel = channels.GetMfdChannel(id);
        ASSERT_TRUE(channel.has_value()) << id;
        EXPECT_EQ(channel->get().id, id);
        // Lookup is by index: the record handed out is the array's own.
        EXPECT_EQ(&channel->get(), &channels.GetChannels()[id - 1]);
    }
    EXPECT_TRUE(log.Messages("ERROR").empty());

    // The values sit just outside both ends and at the 16-bit and 32-bit maxima. Id 0 matters
    // most: the index id - 1 would wrap around in unsigned arithmetic, so the range has to be
    // checked before subtracting. Both the const and the non-const lookup must refuse; together
    // they make eight failed calls but a single log line.
    for (uint32_t id : {0u, 501u, 65535u, 4294967295u}) {
        EXPECT_FALSE(channels.GetMfdChannel(id).has_value()) << id;
        const MfdChannelCollection& constChannels = channels;
        EXPECT_FALSE(constChannels.GetMfdChannel(id).has_value()) << id;
    }
    // A page may ask for any number at will: one line, counting the others 10 s later.
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{std::string(kOver500) + " (1 such since the last such line)"});
}

TEST(MfdChannelCollectionTest, ChannelStatusIsStoredMarkedUnavailableAndCleared) {
    MfdChannelCollection channels;
    // The lookup hands out a reference to the stored record, so later changes made through the
    // collection show up in this variable without another lookup.
    MfdChannel& channel = channels.GetMfdChannel(7)->get();
    channel.description = "Deck light";
    channel.channelType = 3;

    channel.Update(3, kDimmerStatus, 0x01);
    EXPECT_EQ(channel.type, 3);
    EXPECT_EQ(channel.value, 0x01u);
    EXPECT_EQ(channel.status, kDimmerStatus);
    EXPECT_TRUE(channel.statusValid && channel.inConfiguration && channel.statusCurrent);

    channels.SetAllUnavailable();
    // Marking a channel unavailable sets the top bit and keeps the rest: 0x01 | 0x80 is 0x81, in
    // value and in the first status byte alike. The second byte, the 0x32, is untouched. Only
    // statusCurrent drops, so the last known state can still be shown.
    EXPECT_EQ(channel.value, 0x81u);
    EXPECT_EQ(channel.status[0], 0x81);
    EXPECT_EQ(channel.status[1], 0x32);
    EXPECT_TRUE(channel.statusValid && channel.inConfiguration);
    EXPECT_FALSE(channel.statusCurrent);
    // Every channel gets the bit, also those that never reported.
    EXPECT_EQ(channels.GetMfdChannel(1)->get().status[0], 0x80);
    EXPECT_FALSE(channels.GetMfdChannel(1)->get().statusValid);

    // A fresh report overwrites value and status as a whole, which removes the unavailable bit
    // without a separate step.
    channel.Update(3, kDimmerStatus, 0x01);
    EXPECT_TRUE(channel.statusCurrent);
    EXPECT_EQ(channel.value, 0x01u);

    channel.ClearStatus();
    EXPECT_EQ(channel.value, 0u);
    EXPECT_EQ(channel.status, (std::array<uint8_t, 10>{}));
    EXPECT_FALSE(channel.statusValid || channel.inConfiguration || channel.statusCurrent);
    // Clearing ends the status life only. The id, the type from the last update and what describes
    // the channel all stay.
    EXPECT_EQ(channel.id, 7u);
    EXPECT_EQ(channel.type, 3);
    EXPECT_EQ(channel.description, "Deck light");
    EXPECT_EQ(channel.channelType, 3);
}

// Holds what the signal info sets on one channel. A case lists just the channels it cares about;
// the others are checked for cleared status alone.
struct ExpectedChannel {
    uint32_t id;
    std::string description;
    int32_t channelType;
    int32_t dataType;
    int32_t channelSettingType;
};

// The three log expectations are separate: entryErrors counts entries given up partway or skipped,
// over500Logs counts ids refused by the lookup, and readerError means the file itself could not be
// read as JSON.
struct SignalInfoCase {
    const char* label;
    std::string earlier;                 // a file loaded before, when not empty
    std::optional<std::string> document;  // the file loaded; none: the file is missing
    std::vector<ExpectedChannel> expected;
    size_t entryErrors;
    size_t over500Logs;
    bool readerError;
};

TEST(MfdChannelCollectionTest, LoadsSignalInfoEntryByEntry) {
    // Values are applied key by key, in the order description, channelType, dataType,
    // channelSettingType, and an error keeps what was already set: with "dataType":"text", channel
    // 8 gets its new description and channelType but keeps 5 and 9. Ids must not be narrowed
    // before the range check, since 4294967303 is 2^32 + 7 and would land on channel 7. Fractions
    // are cut first, so -0.5 becomes id 0 and logs.
    const std::vector<SignalInfoCase> cases = {
        {"full entries; other keys ignored", "",
         R"([{"signalId":1,"description":"Bilge pump","channelType":1,"dataType":4,"channelSettingType":2,"x":"y"},
             {"signalId":500,"description":"Last"}])",
         {{1, "Bilge pump", 1, 4, 2}, {500, "Last", 0, 0, 0}, {2, "", 0, 0, 0}}, 0, 0, false},
        {"object members read in key order, the last entry winning key by key", "",
         R"({"b":{"signalId":3,"description":"second"},"a":{"signalId":3,"description":"first","dataType":7}})",
         {{3, "second", 0, 7, 0}}, 0, 0, false},
        {"id 0 logs; ids above 500, negative or beyond 32 bits pass quietly", "",
         R"([{"signalId":0,"description":"zero"},{"signalId":501,"description":"x"},
             {"signalId":-1,"description":"y"},{"signalId":4294967303,"description":"wraps to 7"},
             {"signalId":-4294967289,"description":"wraps to 7"},{"signalId":2,"description":"two"}])",
         {{2, "two", 0, 0, 0}, {7, "", 0, 0, 0}, {500, "", 0, 0, 0}, {1, "", 0, 0, 0}}, 0, 1, false},
        {"an entry with only its id changes nothing",
         R"([{"signalId":7,"description":"Deck light","channelType":3}])", R"([{"signalId":7}])",
         {{7, "Deck light", 3, 0, 0}}, 1, 0, false},
        {"a bad optional key ends the entry there",
         R"([{"signalId":8,"description":"Old","dataType":5,"channelSettingType":9}])",
         R"([{"signalId":8,"description":"Horn","channelType":1,"dataType":"text","channelSettingType":2}])",
         {{8, "Horn", 1, 5, 9}}, 1, 0, false},
        {"bad entries are skipped and loading goes on", "",
         R"([5, null, {"description":"no id"}, {"signalId":"9","description":"x"}, {"signalId":9,"description":10},
             {"signalId":9}, {"signalId":9,"description":"Nav lights"}])",
         {{9, "Nav lights", 0, 0, 0}}, 6, 0, false},
        {"booleans read as 0 and 1, fractions cut toward zero, negatives wrap", "",
         R"([{"signalId":10.9,"description":"Wiper","channelType":true,"dataType":2.7,"channelSettingType":false},
             {"signalId":11,"description":"Neg","channelType":-1,"dataType":-2.5},
             {"signalId":-0.5,"description":"cut to 0"}, {"signalId":true,"description":"One"}])",
         {{10, "Wiper", 1, 2, 0}, {11, "Neg", -1, -2, 0}, {1, "One", 0, 0, 0}}, 0, 1, false},
        {"a fraction beyond any integer is an error of the entry", "",
         R"([{"signalId":12,"description":"Huge","channelType":2,"dataType":1e30,"channelSettingType":1}])",
         {{12, "Huge", 2, 0, 0}}, 1, 0, false},
        {"a lone object's member values are its entries", "", R"({"signalId":4,"description":"Solo"})",
         {{4, "", 0, 0, 0}}, 2, 0, false},
        {"a lone scalar is one entry", "", R"("text")", {}, 1, 0, false},
        {"an empty array changes no description", R"([{"signalId":6,"description":"Fridge"}])", "[]",
         {{6, "Fridge", 0, 0, 0}}, 0, 0, false},
        {"a malformed file keeps what an earlier file gave", R"([{"signalId":6,"description":"Fridge"}])",
         R"([{"signalId":6,"desc)", {{6, "Fridge", 0, 0, 0}}, 0, 0, true},
        {"a missing file likewise", R"([{"signalId":6,"description":"Fridge"}])", std::nullopt,
         {{6, "Fridge", 0, 0, 0}}, 0, 0, true},
    };

    for (const SignalInfoCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const std::string file = dir.File("signal-info.json");
        MfdChannelCollection channels;
        // The earlier file is loaded into the same collection, so the case shows what a second
        // load overwrites and what it leaves.
        if (!c.earlier.empty()) {
            TempDirectory::Write(file, c.earlier);
            channels.LoadSignalInfo(base::JsonReader(file));
        }
        // Statuses never survive a load, whatever the file holds.
        channels.GetMfdChannel(6)->get().Update(0, {0x01}, 1);
        channels.GetMfdChannel(300)->get().Update(3, kDimmerStatus, 1);
        // A case without a document points at a name that was never written, so the earlier file
        // cannot be picked up by mistake.
        const std::string current = c.document ? file : dir.File("absent.json");
        if (c.document) {
            TempDirectory::Write(file, *c.document);
        }

        // Capturing starts after the earlier load and the updates, so the counts below belong to
        // the load under test alone.
        LogCapture log;
        channels.LoadSignalInfo(base::JsonReader(current));

        for (const ExpectedChannel& e : c.expected) {
            const MfdChannel& channel = channels.GetMfdChannel(e.id)->get();
            EXPECT_EQ(channel.description, e.description) << "channel " << e.id;
            EXPECT_EQ(channel.channelType, e.channelType) << "channel " << e.id;
            EXPECT_EQ(channel.dataType, e.dataType) << "channel " << e.id;
            EXPECT_EQ(channel.channelSettingType, e.channelSettingType) << "channel " << e.id;
        }
        // The check covers all 500 channels and also runs for malformed and missing files, so the
        // statuses must be cleared even when reading fails.
        for (const MfdChannel& channel : channels.GetChannels()) {
            EXPECT_FALSE(channel.statusValid || channel.inConfiguration || channel.statusCurrent) << channel.id;
            EXPECT_EQ(channel.value, 0u) << channel.id;
        }
        // A file that cannot be read must give one reader error and no entry errors: the loader
        // may not go on to treat the failed result as an entry.
        EXPECT_EQ(log.Count(kEntryError, "ERROR"), c.entryErrors);
        EXPECT_EQ(log.Count(kOver500, "ERROR"), c.over500Logs);
        EXPECT_EQ(log.Count("JsonReader: Error", "ERROR"), c.readerError ? 1u : 0u);
        // The cache stays usable after any file.
        EXPECT_TRUE(channels.GetMfdChannel(500).has_value());
    }
}

TEST(MfdChannelCollectionTest, ReloadKeepsDescriptionsOfChannelsTheNewFileNoLongerNames) {
    TempDirectory dir;
    const std::string file = dir.File("signal-info.json");
    MfdChannelCollection channels;
    TempDirectory::Write(file, R"([{"signalId":12,"description":"Fridge","channelType":1},
                                   {"signalId":13,"description":"Pump"}])");
    channels.LoadSignalInfo(base::JsonReader(file));
    channels.GetMfdChannel(12)->get().Update(1, {0x01}, 1);

    TempDirectory::Write(file, R"([{"signalId":13,"description":"Bilge pump"}])");
    // Loading merges into the cache and does not reset it. Channel 12 is absent from the second
    // file and keeps its text and channelType, while its status is cleared like any other.
    channels.LoadSignalInfo(base::JsonReader(file));

    const MfdChannel& twelve = channels.GetMfdChannel(12)->get();
    EXPECT_EQ(twelve.description, "Fridge");
    EXPECT_EQ(twelve.channelType, 1);
    EXPECT_FALSE(twelve.statusValid);
    EXPECT_EQ(twelve.status[0], 0);
    EXPECT_EQ(channels.GetMfdChannel(13)->get().description, "Bilge pump");
}

TEST(MfdChannelCollectionTest, ConfigurationReplyDescribesAll500ChannelsInIdOrder) {
    MfdChannelCollection channels;
    MfdChannel& described = channels.GetMfdChannel(42)->get();
    described.description = "Anchor light";
    described.channelType = 3;
    described.channelSettingType = 2;
    described.dataType = 21;

    const auto reply = channels.CreateChannelConfigurationReply();
    ASSERT_EQ(reply->channels.size(), 500u);
    // Undescribed channels are included too, so a receiver can find a channel at index id - 1
    // without searching.
    for (uint32_t id = 1; id <= 500; ++id) {
        EXPECT_EQ(reply->channels[id - 1].channelId, id);
    }
    const auto& entry = reply->channels[41];
    // The channel has a single text, and the reply carries it twice, as name and as description.
    EXPECT_EQ(entry.name, "Anchor light");
    EXPECT_EQ(entry.description, "Anchor light");
    EXPECT_EQ(entry.channelType, 3u);
    EXPECT_EQ(entry.channelSettingType, 2u);
    EXPECT_EQ(entry.dataType, 21u);
    const auto& undescribed = reply->channels[0];
    EXPECT_TRUE(undescribed.name.empty() && undescribed.description.empty());
    EXPECT_EQ(undescribed.channelType + undescribed.channelSettingType + undescribed.dataType, 0u);
}

}  // namespace
}  // namespace qel::test
