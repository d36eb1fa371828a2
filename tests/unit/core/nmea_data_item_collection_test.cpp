// The data-item collection: loading dataitems.json, taking values from the bus, following the
// device that feeds each item, ageing items to stale, and what it sends to the pages.
#include "core/nmea_data_item_collection.h"

#include "core/service_provider.h"
#include "core/ws/ws_message_parsers.h"
#include "support/fake_system_time.h"
#include "support/fake_websocket.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core {
namespace {

// The two PGNs most tests use. In these tests fluid items are keyed by tank number and fluid type,
// battery items by battery number with 255 as the secondary instance.
constexpr uint32_t kFluid = 127505;
constexpr uint32_t kBattery = 127508;

// One entry of dataitems.json, every value a decimal text as the graphics package writes them.
std::string Entry(int id, int primary, int secondary, int object, uint32_t pgn, int deviceInstance = 0) {
    // Each raw string ends with the quote that opens the next value, so every number lands inside
    // JSON quotes. The device instance is the last parameter but sits in the middle of the entry.
    // Ids and PGNs are the caller's choice and are not checked here.
    return R"({"unique_n2k_id":")" + std::to_string(id) + R"(","primaryDataInstance":")" + std::to_string(primary) +
           R"(","secondaryDataInstance":")" + std::to_string(secondary) + R"(","DeviceInstance":")" +
           std::to_string(deviceInstance) + R"(","DataObject":")" + std::to_string(object) + R"(","pgn":")" +
           std::to_string(pgn) + R"(","name":"ignored"})";
}

std::string Array(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        // The comma goes before each entry but the first, so an empty vector gives "[]". Entries
        // are pasted in as they are, which lets the load tests slip in a bare 5 or an incomplete
        // object.
        text += (i ? "," : "") + entries[i];
    }
    return text + "]";
}

// A stats update (type 0x52, command 1) as the pages receive it.
struct Stats {
    // In the expectations below, status 0 marks a fresh value and 0x80 an item that has gone stale
    // or lost its data. The format is the number passed with the update, carried through
    // unchanged.
    uint16_t id;
    uint8_t status;
    uint16_t format;
    int32_t value;

    bool operator==(const Stats& other) const {
        return id == other.id && status == other.status && format == other.format && value == other.value;
    }
};

// GoogleTest prints a failed comparison through this operator. The status is widened to int
// because a uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& out, const Stats& s) {
    return out << "{id " << s.id << ", status " << static_cast<int>(s.status) << ", format " << s.format
               << ", value " << s.value << "}";
}

// Runs a collection against a real service provider, a websocket that records what is sent, and a
// clock the tests move by hand. Tests call Load first, feed values in, and then read the recorded
// frames back through the Sent helpers.
class DataItemCollectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both weak pointers are empty: these tests need the provider for its devices, not for a
        // communicator or an API adapter.
        serviceProvider = std::make_shared<ServiceProvider>(std::weak_ptr<ICommunicator>(),
                                                            std::weak_ptr<gateway::IQelCoreApiAdapter>());
        auto webParsers = std::make_shared<ws::WsParsingHandler>();
        ws::RegisterWebParsers(*webParsers);
        websocket = std::make_shared<test::FakeWebsocket>();
        websocket->Init(webParsers, nullptr, {}, {}, {}, {}, {}, {}, {});
        clock = std::make_shared<test::FakeSystemTime>();
        collection =
            std::make_shared<NmeaDataItemCollection>(serviceProvider, websocket, directory.File("dataitems.json"), clock);
    }

    // Writes the file before asking the collection to read it. Calling it again within a test
    // replaces the earlier items, since a load starts by emptying the collection.
    void Load(const std::string& text) {
        test::TempDirectory::Write(directory.File("dataitems.json"), text);
        collection->LoadN2KDataDescriptionFile();
    }

    // The sent frames of one command of type 0x52, in order.
    std::vector<std::vector<uint8_t>> Sent(uint8_t command) const {
        std::vector<std::vector<uint8_t>> frames;
        for (const auto& sent : websocket->sent) {
            if (sent.raw.messagetype == 0x52 && sent.raw.messagecmd == command) {
                frames.push_back(sent.raw.data);
            }
        }
        return frames;
    }

    std::vector<Stats> SentStats() const {
        std::vector<Stats> stats;
        for (const auto& d : Sent(1)) {
            // Little-endian layout: id in bytes 0-1, status in 2, format in 3-4, value in 5-8. A
            // value of 4000 arrives as A0 0F 00 00 and -1000 as 18 FC FF FF. The top byte is
            // shifted as unsigned so that a set high bit does not go through a signed shift; the
            // outer cast then restores the sign.
            stats.push_back({static_cast<uint16_t>(d[0] | d[1] << 8), d[2], static_cast<uint16_t>(d[3] | d[4] << 8),
                             static_cast<int32_t>(d[5] | d[6] << 8 | d[7] << 16 | static_cast<uint32_t>(d[8]) << 24)});
        }
        return stats;
    }

    // The item ids of the match table sent.
    std::vector<uint16_t> SentMatchTable() const {
        std::vector<uint16_t> ids;
        for (const auto& d : Sent(2)) {
            // Each frame of command 2 carries one item, so the table is the sequence of frames,
            // and a table without fresh items leaves no frame at all.
            ids.push_back(static_cast<uint16_t>(d[0] | d[1] << 8));
        }
        return ids;
    }

    // Declared first and so destroyed last: the directory outlives the collection that was given a
    // path inside it.
    test::TempDirectory directory;
    // The collection does not keep the provider alive, as CollaboratorsThatAreGone shows by
    // resetting this pointer. The fixture therefore has to hold it for as long as updates should
    // be accepted.
    std::shared_ptr<ServiceProvider> serviceProvider;
    std::shared_ptr<test::FakeWebsocket> websocket;
    std::shared_ptr<test::FakeSystemTime> clock;
    std::shared_ptr<NmeaDataItemCollection> collection;
};

// ---- loading ------------------------------------------------------------------------------------

TEST_F(DataItemCollectionTest, LoadsEveryEntryUnderItsPgnInFileOrder) {
    test::LogCapture logs;
    Load(Array({Entry(7, 1, 0, 0, kFluid, 3), Entry(8, 0, 255, 2, kBattery), Entry(9, 1, 0, 1, kFluid),
                Entry(7, 4, 4, 4, 130312)}));  // ids need not be unique; other PGNs are kept too

    struct Expected {
        uint32_t pgn;
        uint16_t id;
        uint8_t primary, secondary, deviceInstance;
        int32_t object;
    };
    // Items are ordered by PGN first and by file order within one PGN. Id 9 therefore moves ahead
    // of id 8, although it comes later in the file.
    const std::vector<Expected> expected = {
        {kFluid, 7, 1, 0, 3, 0}, {kFluid, 9, 1, 0, 0, 1}, {kBattery, 8, 0, 255, 0, 2}, {130312, 7, 4, 4, 0, 4}};
    // Must be an ASSERT: the loop below advances the iterator once per expected row and would run
    // past the end of a shorter collection.
    ASSERT_EQ(collection->GetItems().size(), expected.size());
    auto it = collection->GetItems().begin();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        const NMEADataItem& item = *it->second;
        EXPECT_EQ(it->first, e.pgn);
        EXPECT_EQ(item.id, e.id);
        EXPECT_EQ(item.primaryInstance, e.primary);
        EXPECT_EQ(item.secondaryInstance, e.secondary);
        EXPECT_EQ(item.deviceInstance, e.deviceInstance);
        EXPECT_EQ(item.dataObject, e.object);
        EXPECT_TRUE(item.stale);
        EXPECT_FALSE(item.boundToDevice);
        EXPECT_EQ(item.source, NmeaDataItemCollection::kNoSource);
        EXPECT_TRUE(item.sources.empty());
        EXPECT_EQ(item.format, 0);
        EXPECT_EQ(item.value, 0);
        ++it;
    }
    // Four items give three messages, since the one with PGN 130312 is not announced. The value in
    // the text matches the entry's primary instance, and the messages follow the collection's
    // order rather than the file's.
    EXPECT_EQ(logs.Messages("TRACE"), (std::vector<std::string>{"N2K Data Item Subscriptions Activated:127505 value:1",
                                                               "N2K Data Item Subscriptions Activated:127505 value:1",
                                                               "N2K Data Item Subscriptions Activated:127508 value:0"}));
    EXPECT_TRUE(logs.Messages("ERROR").empty());
    EXPECT_EQ(collection->FindItem(7), collection->GetItems().begin()->second);  // the first in map order
    EXPECT_EQ(collection->FindItem(10), nullptr);
}

TEST_F(DataItemCollectionTest, NumbersAreReadAsDecimalTextAndCutToTheirField) {
    // Covers leading blanks, signs, trailing letters and a leading zero, which must not turn the
    // PGN into an octal number.
    Load(R"([{"unique_n2k_id":"70000","primaryDataInstance":" -1","secondaryDataInstance":"+2",)"
         R"("DeviceInstance":"300","DataObject":"12abc","pgn":"0127505"}])");
    ASSERT_EQ(collection->GetItems().size(), 1u);
    const NMEADataItem& item = *collection->GetItems().begin()->second;
    EXPECT_EQ(collection->GetItems().begin()->first, kFluid);
    EXPECT_EQ(item.id, 4464);  // 70000 cut to 16 bits
    // -1 cut to 8 bits is 255. In the same way the device instance 300 becomes 300 - 256 = 44
    // below, while the data object "12abc" is read up to the first letter.
    EXPECT_EQ(item.primaryInstance, 255);
    EXPECT_EQ(item.secondaryInstance, 2);
    EXPECT_EQ(item.deviceInstance, 44);
    EXPECT_EQ(item.dataObject, 12);
}

TEST_F(DataItemCollectionTest, AnObjectOfItemsIsReadLikeAnArray) {
    // Only the member values matter here; the keys "tank" and "battery" are not part of an entry.
    Load(R"({"tank":)" + Entry(1, 1, 0, 0, kFluid) + R"(,"battery":)" + Entry(2, 0, 255, 0, kBattery) + "}");
    EXPECT_EQ(collection->GetItems().size(), 2u);
}

TEST_F(DataItemCollectionTest, ABadEntryStopsTheLoadKeepingTheEntriesBeforeIt) {
    const std::string good = Entry(1, 1, 0, 0, kFluid);
    struct Case {
        const char* name;
        std::string text;
        size_t kept;
    };
    // The last field is the number of items left after the load. A good entry behind the bad one
    // is not reached: the first case has good entries on both sides and keeps one, and the
    // out-of-range case starts with the bad entry and keeps none.
    const Case cases[] = {
        {"pgn as a JSON number", Array({good, R"({"unique_n2k_id":"2","primaryDataInstance":"0",)"
                                               R"("secondaryDataInstance":"0","DeviceInstance":"0",)"
                                               R"("DataObject":"0","pgn":127505})",
                                        Entry(3, 1, 0, 0, kFluid)}),
         1},
        {"a missing key", Array({good, R"({"unique_n2k_id":"2"})", Entry(3, 1, 0, 0, kFluid)}), 1},
        {"no number", Array({good, Entry(3, 1, 0, 0, kFluid), R"({"unique_n2k_id":"x"})"}), 2},
        {"a number out of range", Array({R"({"unique_n2k_id":"99999999999"})", good}), 0},
        {"not JSON", "[{", 0},
        {"empty file", "", 0},
        {"a number for a document", "42", 0},
        {"an entry that is no object", Array({good, "5"}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the single error expected below belongs to this
        // load alone.
        test::LogCapture logs;
        Load(c.text);
        EXPECT_EQ(collection->GetItems().size(), c.kept);
        const std::vector<std::string> errors = logs.Messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        // rfind with position 0 matches only at the start, so this is a prefix test. The detail
        // after the prefix differs from case to case and is left open.
        EXPECT_EQ(errors[0].rfind("ERROR reading N2K dataitem description file (dataitems.json): ", 0), 0u)
            << errors[0];
        EXPECT_TRUE(logs.Messages("TRACE").empty());  // no subscriptions are announced
    }
}

TEST_F(DataItemCollectionTest, WithoutAFileThereAreNoItemsAndNothingIsEverSent) {
    // Gives the collection an item first; otherwise finding it empty after the failed reload would
    // prove nothing.
    Load(Array({Entry(1, 1, 0, 0, kFluid)}));
    test::TempDirectory::Write(directory.File("dataitems.json"), "");
    std::remove(directory.File("dataitems.json").c_str());
    test::LogCapture logs;
    collection->LoadN2KDataDescriptionFile();  // a reload empties the collection first
    EXPECT_EQ(logs.Messages("ERROR"), std::vector<std::string>{"ERROR -> No N2K dataitem description file!"});
    EXPECT_TRUE(collection->GetItems().empty());

    collection->UpdateNmeaItem(10, kFluid, 1, 0, 0, 14, 4000);
    // Well past the ten seconds after which an item goes stale, so a leftover item would have
    // something to report.
    clock->Advance(std::chrono::seconds(30));
    collection->SendUpdates();
    collection->SendMatchTable();
    EXPECT_TRUE(websocket->sent.empty());
}

// ---- values -------------------------------------------------------------------------------------

TEST_F(DataItemCollectionTest, AnItemTakesOnlyTheValueOfItsInstancesAndDataObject) {
    // The arguments of UpdateNmeaItem are source address, PGN, primary instance, secondary
    // instance, data object, format and value. Each call after the first differs from the item in
    // one of the matching fields.
    Load(Array({Entry(5, 1, 0, 0, kFluid)}));
    collection->UpdateNmeaItem(10, kFluid, 1, 0, 0, 14, 4000);    // level of fluid 1, type 0
    collection->UpdateNmeaItem(10, kFluid, 1, 0, 1, 28, 100);     // its capacity
    collection->UpdateNmeaItem(10, kFluid, 2, 0, 0, 14, 9000);    // another tank
    collection->UpdateNmeaItem(10, kFluid, 1, 3, 0, 14, 8000);    // another fluid type
    collection->UpdateNmeaItem(10, kBattery, 1, 0, 0, 27, 12000);  // another PGN
    // The value was sent by the update itself; SendUpdates has not been called.
    EXPECT_EQ(SentStats(), (std::vector<Stats>{{5, 0, 14, 4000}}));
    const NMEADataItem& item = *collection->FindItem(5);
    EXPECT_EQ(item.value, 4000);
    EXPECT_EQ(item.format, 14);
    EXPECT_FALSE(item.stale);
    EXPECT_EQ(item.source, 10);
    EXPECT_EQ(item.sources, std::vector<uint8_t>{10});
}

TEST_F(DataItemCollectionTest, TheFirstDeviceFeedsAnItemUntilItFallsSilent) {
    Load(Array({Entry(5, 1, 0, 0, kFluid)}));
    collection->UpdateNmeaItem(20, kFluid, 1, 0, 0, 14, 1000);
    collection->UpdateNmeaItem(21, kFluid, 1, 0, 0, 14, 2000);  // only noted as a source
    // The item's age counts from device 20's value at 0 s. Device 21 speaks again at 6 s, but that
    // must not extend it: if it did, the item would stay fresh until 16 s and the stale report
    // expected just after 10 s would be missing.
    clock->Advance(std::chrono::seconds(6));
    collection->UpdateNmeaItem(21, kFluid, 1, 0, 0, 14, 2000);
    collection->SendUpdates();
    EXPECT_EQ(SentStats(), (std::vector<Stats>{{5, 0, 14, 1000}}));
    EXPECT_EQ(collection->FindItem(5)->sources, (std::vector<uint8_t>{20, 21}));

    // Ten seconds after the first device's last value the item is still fresh; just after, stale,
    // reported once with its last value.
    clock->Advance(std::chrono::seconds(4));
    collection->SendUpdates();
    EXPECT_EQ(SentStats().size(), 1u);
    clock->Advance(std::chrono::nanoseconds(1));
    collection->SendUpdates();
    collection->SendUpdates();
    clock->Advance(std::chrono::seconds(30));
    collection->SendUpdates();
    // Four SendUpdates calls after the limit was reached or passed add a single 0x80 frame,
    // because only the change to stale is reported.
    EXPECT_EQ(SentStats(), (std::vector<Stats>{{5, 0, 14, 1000}, {5, 0x80, 14, 1000}}));
    EXPECT_TRUE(collection->FindItem(5)->stale);

    // The second device's next value takes over.
    collection->UpdateNmeaItem(21, kFluid, 1, 0, 0, 14, 2000);
    EXPECT_EQ(SentStats().back(), (Stats{5, 0, 14, 2000}));
    EXPECT_EQ(collection->FindItem(5)->source, 21);
    // Device 20 stays listed after losing the item, and device 21 is listed once despite its three
    // values.
    EXPECT_EQ(collection->FindItem(5)->sources, (std::vector<uint8_t>{20, 21}));
}

TEST_F(DataItemCollectionTest, AValueAFreshItemRefusesIsNotOfferedToTheNextItems) {
    Load(Array({Entry(5, 1, 0, 0, kFluid), Entry(6, 1, 0, 0, kFluid)}));
    collection->UpdateNmeaItem(10, kFluid, 1, 0, 0, 14, 1000);  // feeds both
    clock->Advance(std::chrono::seconds(11));
    collection->SendUpdates();                                  // both stale
    // Being stale, both items accept a value again, and device 10 becomes the source of each. This
    // puts the first item in the fresh state that the refusal below depends on.
    collection->UpdateNmeaItem(10, kFluid, 1, 0, 0, 14, 1100);  // both fresh again from 10
    collection->FindItem(6)->stale = true;                      // as if the second had aged alone
    websocket->sent.clear();

    // The first item is fresh from device 10 and refuses device 11, which ends the search. The
    // second is stale and matches, so it would have taken the value had it been asked; it must
    // still be stale with source 10.
    collection->UpdateNmeaItem(11, kFluid, 1, 0, 0, 14, 2000);
    EXPECT_TRUE(SentStats().empty());
    EXPECT_EQ(collection->GetItems().rbegin()->second->source, 10);
    EXPECT_TRUE(collection->GetItems().rbegin()->second->stale);
}

TEST_F(DataItemCollectionTest, AValueTheDeviceDoesNotHaveLeavesTheItemWithoutData) {
    // A battery's voltage and temperature; the temperature sensor stops answering and comes back.
    Load(Array({Entry(5, 0, 255, 0, kBattery), Entry(7, 0, 255, 2, kBattery)}));
    // Plays one battery message: the voltage first, then the temperature either with a value or
    // reported as absent. The order of the expected frames below follows from this.
    const auto message = [&](int32_t voltage, bool hasTemperature) {
        collection->UpdateNmeaItem(30, kBattery, 0, 255, 0, 27, voltage);
        if (hasTemperature) {
            collection->UpdateNmeaItem(30, kBattery, 0, 255, 2, 22, 298150);
        } else {
            collection->UpdateNmeaItemWithoutValue(30, kBattery, 0, 255, 2);
        }
    };
    message(12000, true);
    message(12100, false);  // the temperature item is reported without data, with its last value
    message(12200, false);  // once
    clock->Advance(std::chrono::seconds(11));
    collection->SendUpdates();  // the voltage goes stale; the temperature has been reported already
    message(12300, false);
    // By step: the first message gives two frames, the second a voltage and the 0x80 report, the
    // third only a voltage. SendUpdates then adds the stale voltage, and the last message makes
    // the voltage fresh again without repeating the temperature report.
    EXPECT_EQ(SentStats(), (std::vector<Stats>{{5, 0, 27, 12000},
                                               {7, 0, 22, 298150},
                                               {5, 0, 27, 12100},
                                               {7, 0x80, 22, 298150},
                                               {5, 0, 27, 12200},
                                               {5, 0x80, 27, 12200},
                                               {5, 0, 27, 12300}}));
    // The voltages of the device's messages do not make the item fresh: it is not in the match
    // table, and a fresh item of another device would not hold it.
    const NMEADataItem& temperature = *collection->FindItem(7);
    EXPECT_TRUE(temperature.stale);
    EXPECT_EQ(temperature.value, 298150);
    websocket->sent.clear();
    collection->SendMatchTable();
    EXPECT_EQ(SentMatchTable(), std::vector<uint16_t>{5});

    // Its next value makes it fresh again.
    websocket->sent.clear();
    message(12400, true);
    EXPECT_EQ(SentStats(), (std::vector<Stats>{{5, 0, 27, 12400}, {7, 0, 22, 298150}}));
    // The reference still points at the item held by the collection, so it shows the state after
    // the latest message.
    EXPECT_FALSE(temperature.stale);
}

TEST_F(DataItemCollectionTest, AValueLessUpdateFromAnotherDeviceLeavesAFreshItemAlone) {
    Load(Array({Entry(7, 0, 255, 2, kBattery)}));
    collection->UpdateNmeaItem(30, kBattery, 0, 255, 2, 22, 298150);
    // Only the device feeding a fresh item can take its data away. Device 31 is not the source, so
    // neither the status nor the source changes and nothing is sent.
    collection->UpdateNmeaItemWithoutValue(31, kBattery, 0, 255, 2);
    EXPECT_EQ(SentStats(), (std::vector<Stats>{{7, 0, 22, 298150}}));
    EXPECT_FALSE(collection->FindItem(7)->stale);
    EXPECT_EQ(collection->FindItem(7)->source, 30);
}

TEST_F(DataItemCollectionTest, ABoundItemTakesValuesOnlyFromItsDevice) {
    Load(Array({Entry(5, 0, 255, 0, kBattery), Entry(6, 0, 255, 1, kBattery)}));
    // This reference is used again after device 31 has been created, so adding a device to the
    // provider must not invalidate references to existing ones.
    NmeaDevice& chosen = serviceProvider->GetOrCreateDevice(30);
    chosen.uniqueNumber = 1234;
    chosen.manufacturerCode = 2046;
    chosen.deviceFunction = 170;
    NmeaDevice& other = serviceProvider->GetOrCreateDevice(31);
    // Copies the whole identity and then changes the unique number, so the two devices' names
    // differ in that field alone. The address has to be set again because the copy overwrote it.
    other = chosen;
    other.address = 31;
    other.uniqueNumber = 1235;
    const std::shared_ptr<NMEADataItem> item = collection->FindItem(5);
    item->boundToDevice = true;
    item->boundName = DeviceNameOf(chosen);

    // The first item holds data object 0 and this value is for object 1, yet the binding still
    // stops the search. From device 30 the same object passes the first item and reaches the
    // second, as the last update of this test shows.
    collection->UpdateNmeaItem(31, kBattery, 0, 255, 1, 6, -1000);  // refused by the first item,
    collection->UpdateNmeaItem(32, kBattery, 0, 255, 0, 27, 1);      // so not offered to the second
    EXPECT_TRUE(SentStats().empty());
    // Unlike an unbound item, which notes each device offering a matching value, a bound item does
    // not record the ones it refuses.
    EXPECT_TRUE(item->sources.empty());

    collection->UpdateNmeaItem(30, kBattery, 0, 255, 0, 27, 12000);
    collection->UpdateNmeaItem(30, kBattery, 0, 255, 1, 6, -1000);
    EXPECT_EQ(SentStats(), (std::vector<Stats>{{5, 0, 27, 12000}, {6, 0, 6, -1000}}));
}

TEST_F(DataItemCollectionTest, CollaboratorsThatAreGone) {
    Load(Array({Entry(5, 1, 0, 0, kFluid)}));
    websocket.reset();
    collection->UpdateNmeaItem(10, kFluid, 1, 0, 0, 14, 4000);
    EXPECT_EQ(collection->FindItem(5)->value, 4000);  // stored, not sent

    // Without the provider an update is dropped as a whole: the value stays 4000 and does not
    // become 5000.
    serviceProvider.reset();
    collection->UpdateNmeaItem(10, kFluid, 1, 0, 0, 14, 5000);
    EXPECT_EQ(collection->FindItem(5)->value, 4000);  // ignored
}

// ---- match table and device list ---------------------------------------------------------------

TEST_F(DataItemCollectionTest, TheMatchTableListsTheFreshItems) {
    Load(Array({Entry(5, 1, 0, 0, kFluid), Entry(6, 2, 0, 0, kFluid), Entry(7, 0, 255, 0, kBattery)}));
    // Items are stale from loading until their first value, so this table is empty. It leaves no
    // frames behind, which is why the second table can be read without clearing the websocket.
    collection->SendMatchTable();
    EXPECT_TRUE(SentMatchTable().empty());
    collection->UpdateNmeaItem(10, kBattery, 0, 255, 0, 27, 12000);
    collection->UpdateNmeaItem(10, kFluid, 1, 0, 0, 14, 4000);
    collection->SendMatchTable();
    // The battery value came first, but the table follows the collection's order by PGN. Item 6
    // never received a value and is left out.
    EXPECT_EQ(SentMatchTable(), (std::vector<uint16_t>{5, 7}));
}

TEST_F(DataItemCollectionTest, TheDeviceListHoldsTheClaimedDevices) {
    NmeaDevice& device = serviceProvider->GetOrCreateDevice(0x42);
    device.claimed = true;
    device.uniqueNumber = 123456;
    device.manufacturerCode = 2046;
    device.deviceFunction = 140;
    device.deviceClass = 35;
    device.industryGroup = 4;
    device.arbitraryAddressCapable = 1;
    device.nmea2000Version = 2100;
    device.productCode = 0x1234;
    // A different letter for each text, so that two swapped fields would show up in the frame.
    device.modelId.fill('M');
    device.softwareVersionCode.fill('S');
    device.modelVersion.fill('V');
    device.modelSerialCode.fill('N');
    device.certificationLevel = 2;
    device.loadEquivalency = 3;
    serviceProvider->GetOrCreateDevice(0x43);  // not claimed
    serviceProvider->GetOrCreateDevice(254).claimed = true;  // outside the addresses listed

    collection->SendDeviceList();
    const std::vector<std::vector<uint8_t>> frames = Sent(3);
    // Three devices exist but only 0x42 is both claimed and within the listed addresses, so there
    // is one frame.
    ASSERT_EQ(frames.size(), 1u);
    // After the address come the eight name bytes. Unique number 123456 (0x1E240) fills the low 21
    // bits and manufacturer 2046 the 11 above, giving 0xFFC1E240, sent low byte first. Function
    // 140 is 0x8C, class 35 shifted left by one is 0x46, and 0xC0 combines the address-capable bit
    // 0x80 with industry group 4 shifted left by four. Version 2100 is 0x0834, again low byte
    // first.
    std::vector<uint8_t> expected = {0x42, 0x40, 0xE2, 0xC1, 0xFF, 0x00, 0x8C, 0x46, 0xC0, 0x34, 0x08, 0, 0};
    // Each text takes 32 bytes, and the software version comes between the model id and the model
    // version.
    for (const char c : {'M', 'S', 'V', 'N'}) {
        expected.insert(expected.end(), 32, static_cast<uint8_t>(c));
    }
    expected.push_back(2);
    expected.push_back(3);
    EXPECT_EQ(frames[0], expected);
}

}  // namespace
}  // namespace qel::core
