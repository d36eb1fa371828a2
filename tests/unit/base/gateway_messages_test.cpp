// Gateway messages: type identity by name pointer, defaults, copies, and the two constructors
// that turn core records (a cached channel, a stored alert) into messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/gateway/messages.h"
#include "base/gateway/type_name.h"
#include "core/mfd_channel.h"
#include "core/nmea_alert.h"

namespace qel::base::gateway {
namespace {

using namespace messages;

struct MessageClass {
    std::string label;
    std::function<std::shared_ptr<IQelCoreMessage>()> make;
    TypeName typeName;
};

template <typename T>
MessageClass Entry(const char* label) {
    return {label, [] { return std::make_shared<T>(); }, TypeNameOf<T>()};
}

std::vector<MessageClass> AllMessageClasses() {
    return {
        Entry<GraphicsReloadedMessage>("GraphicsReloadedMessage"),
        Entry<ReloadClients>("ReloadClients"),
        Entry<ReloadMdns>("ReloadMdns"),
        Entry<SettingsRequestMessage>("SettingsRequestMessage"),
        Entry<AlertsRequestMessage>("AlertsRequestMessage"),
        Entry<AlertResetTextsMessage>("AlertResetTextsMessage"),
        Entry<AlertBusRequestMessage>("AlertBusRequestMessage"),
        Entry<RequestN2kSync>("RequestN2kSync"),
        Entry<ResetCache>("ResetCache"),
        Entry<SetAllMFDChannelsUnavailable>("SetAllMFDChannelsUnavailable"),
        Entry<ChannelConfigurationRequest>("ChannelConfigurationRequest"),
        Entry<TimerEventMessage>("TimerEventMessage"),
        Entry<ServiceProviderMessage>("ServiceProviderMessage"),
        Entry<MfdStatusUpdate>("MfdStatusUpdate"),
        Entry<MfdStatusUpdateMessage>("MfdStatusUpdateMessage"),
        Entry<MfdStatusUpdateRequest>("MfdStatusUpdateRequest"),
        Entry<MfdStatusUpdateReply>("MfdStatusUpdateReply"),
        Entry<MfdControlMessage>("MfdControlMessage"),
        Entry<ChannelConfigurationReply>("ChannelConfigurationReply"),
        Entry<SoftSwitchDetailsServiceAvailableInfo>("SoftSwitchDetailsServiceAvailableInfo"),
        Entry<SettingReplyMessage>("SettingReplyMessage"),
        Entry<AlertAcknowledgeMessage>("AlertAcknowledgeMessage"),
        Entry<AlertEnableDisableMessage>("AlertEnableDisableMessage"),
        Entry<AlertStatusMessage>("AlertStatusMessage"),
        Entry<AlertStatusReply>("AlertStatusReply"),
        Entry<AlertBusTextRequestMessage>("AlertBusTextRequestMessage"),
        Entry<AlertBusAcknowledgeMessage>("AlertBusAcknowledgeMessage"),
        Entry<AlertBusEnableDisableMessage>("AlertBusEnableDisableMessage"),
        Entry<AlertBusUpdateMessage>("AlertBusUpdateMessage"),
        Entry<AlertBusTextUpdateMessage>("AlertBusTextUpdateMessage"),
        Entry<AlertBusConfigurationUpdateMessage>("AlertBusConfigurationUpdateMessage"),
        Entry<SetUnitId>("SetUnitId"),
        Entry<RequestBootloaderInformation>("RequestBootloaderInformation"),
        Entry<BootloaderReply>("BootloaderReply"),
        Entry<NetListSetup>("NetListSetup"),
        Entry<NetListSignalData>("NetListSignalData"),
        Entry<NetListPropertiesData>("NetListPropertiesData"),
        Entry<NetListComplete>("NetListComplete"),
        Entry<NetListAck>("NetListAck"),
    };
}

TEST(GatewayMessageTypeName, OnePointerPerClassAndDistinctAcrossClasses) {
    const auto classes = AllMessageClasses();
    std::set<const void*> pointers;
    std::set<std::string> names;
    for (const auto& cls : classes) {
        SCOPED_TRACE(cls.label);
        const auto first = cls.make();
        const auto second = cls.make();
        // Same pointer for every object of the class and for the class's own type information.
        EXPECT_EQ(first->GetTypeName(), second->GetTypeName());
        EXPECT_EQ(first->GetTypeName(), cls.typeName);
        // The dynamic type is named, never the root.
        EXPECT_NE(first->GetTypeName(), TypeNameOf<IQelCoreMessage>());
        EXPECT_EQ(first->GetTypeNameString(), std::string(first->GetTypeName()));
        // The mangled name ends with the class name and its namespace prefix.
        EXPECT_EQ(first->GetTypeNameString().rfind("N3qel4base7gateway8messages", 0), 0u);
        EXPECT_NE(first->GetTypeNameString().find(cls.label), std::string::npos);
        pointers.insert(first->GetTypeName());
        names.insert(first->GetTypeNameString());
    }
    EXPECT_EQ(pointers.size(), classes.size());
    EXPECT_EQ(names.size(), classes.size());
}

TEST(GatewayMessageTypeName, ManglesAsThePlatformNamesTheClass) {
    EXPECT_EQ(TimerEventMessage().GetTypeNameString(), "N3qel4base7gateway8messages17TimerEventMessageE");
    EXPECT_EQ(NetListAck().GetTypeNameString(), "N3qel4base7gateway8messages10NetListAckE");
    EXPECT_EQ(BootloaderReply().GetTypeNameString(), "N3qel4base7gateway8messages15BootloaderReplyE");
}

TEST(GatewayMessageTypeName, CopiesKeepTheirClassName) {
    MfdStatusUpdate original;
    MfdStatusUpdate copy = original;
    EXPECT_EQ(copy.GetTypeName(), original.GetTypeName());
}

TEST(GatewayTypeNameTables, HashAndCompareByPointerNotCharacters) {
    TypeNameSet accepted{TypeNameOf<MfdControlMessage>(), TypeNameOf<AlertStatusMessage>()};
    std::shared_ptr<IQelCoreMessage> control = std::make_shared<MfdControlMessage>();
    std::shared_ptr<IQelCoreMessage> sync = std::make_shared<RequestN2kSync>();
    EXPECT_EQ(accepted.count(control->GetTypeName()), 1u);
    EXPECT_EQ(accepted.count(sync->GetTypeName()), 0u);

    // The same characters at another address are another key.
    const std::string sameCharacters = control->GetTypeNameString();
    ASSERT_NE(sameCharacters.c_str(), control->GetTypeName());
    EXPECT_EQ(accepted.count(sameCharacters.c_str()), 0u);

    TypeNameMap<std::vector<uint16_t>> slips;
    slips[TypeNameOf<TimerEventMessage>()] = {64, 19, 81};
    slips[TypeNameOf<MfdStatusUpdateRequest>()] = {1, 16};
    std::shared_ptr<IQelCoreMessage> tick = std::make_shared<TimerEventMessage>();
    const auto found = slips.find(tick->GetTypeName());
    ASSERT_NE(found, slips.end());
    EXPECT_EQ(found->second, (std::vector<uint16_t>{64, 19, 81}));
    EXPECT_EQ(slips.find(sameCharacters.c_str()), slips.end());
}

// Default-constructs T over storage filled with a non-zero pattern, so a member without an
// initializer shows up as the pattern instead of as a zero that happened to be there.
template <typename T>
class OverGarbage {
public:
    OverGarbage() {
        std::memset(&_storage, 0xA5, sizeof(_storage));
        _object = new (&_storage) T;
    }
    ~OverGarbage() { _object->~T(); }
    OverGarbage(const OverGarbage&) = delete;
    OverGarbage& operator=(const OverGarbage&) = delete;
    const T& operator*() const { return *_object; }
    const T* operator->() const { return _object; }

private:
    std::aligned_storage_t<sizeof(T), alignof(T)> _storage;
    T* _object;
};

TEST(GatewayMessageDefaults, EveryClassStartsWithoutRequestId) {
    for (const auto& cls : AllMessageClasses()) {
        SCOPED_TRACE(cls.label);
        EXPECT_TRUE(cls.make()->requestId.empty());
    }
}

TEST(GatewayMessageDefaults, RequestBootloaderInformationAsksEveryModule) {
    OverGarbage<RequestBootloaderInformation> request;
    EXPECT_EQ(request->address, 255);
}

TEST(GatewayMessageDefaults, NumbersZeroFlagsFalse) {
    {
        OverGarbage<MfdStatusUpdate> m;
        EXPECT_EQ(m->channelType, 0);
        EXPECT_EQ(m->channelId, 0);
        EXPECT_EQ(m->state, 0);
        EXPECT_EQ(m->reservedState, 0);
        EXPECT_EQ(m->dimmerLevel, 0);
        EXPECT_EQ(m->signalValue, 0u);
        EXPECT_EQ(m->flags, 0);
        EXPECT_EQ(m->secondStatus, 0);
        EXPECT_EQ(m->rawValue, 0u);
        EXPECT_EQ(m->rawStatus, (std::array<uint8_t, 10>{}));
    }
    {
        OverGarbage<ServiceProviderMessage> m;
        EXPECT_FALSE(m->available);
        EXPECT_EQ(m->configurationChecksum, 0u);
        EXPECT_EQ(m->sourceUnit, 0);
        EXPECT_EQ(m->sourceAddress, 0);
        EXPECT_EQ(m->serviceByte, 0);
    }
    {
        OverGarbage<TimerEventMessage> m;
        EXPECT_EQ(m->periodTag, 0);
    }
    {
        OverGarbage<MfdStatusUpdateMessage> m;
        EXPECT_EQ(m->headerByte, 0);
        EXPECT_TRUE(m->updates.empty());
    }
    {
        OverGarbage<MfdControlMessage> m;
        EXPECT_FALSE(m->releaseAll);
        EXPECT_TRUE(m->entries.empty());
        OverGarbage<MfdControlEntry> e;
        EXPECT_EQ(e->kind, 0);
        EXPECT_EQ(e->channelId, 0);
        EXPECT_EQ(e->state, 0);
        EXPECT_EQ(e->dimmerLevel, 0);
    }
    {
        OverGarbage<ChannelConfigurationEntry> e;
        EXPECT_EQ(e->channelId, 0u);
        EXPECT_EQ(e->channelType, 0u);
        EXPECT_EQ(e->channelSettingType, 0u);
        EXPECT_EQ(e->dataType, 0u);
        EXPECT_TRUE(e->name.empty());
        EXPECT_TRUE(e->description.empty());
    }
    {
        OverGarbage<SoftSwitchDetailsServiceAvailableInfo> m;
        EXPECT_EQ(m->serviceField, 0);
        EXPECT_TRUE(m->details.empty());
        OverGarbage<SoftSwitchServiceDetail> d;
        EXPECT_EQ(d->id, 0);
        EXPECT_EQ(d->length, 0);
        EXPECT_EQ(d->entryByte1, 0);
        EXPECT_EQ(d->entryByte2, 0);
        EXPECT_EQ(d->entryWord, 0);
        EXPECT_EQ(d->entryValue, 0u);
        EXPECT_EQ(d->textLength, 0);
        EXPECT_TRUE(d->text.empty());
    }
}

TEST(GatewayMessageDefaults, AlertMessagesZero) {
    {
        OverGarbage<AlertStatusMessage> m;
        EXPECT_EQ(m->alertId, 0);
        EXPECT_EQ(m->alertType, 0);
        EXPECT_EQ(m->alertCategory, 0);
        EXPECT_EQ(m->alertSource, 0);
        EXPECT_EQ(m->alertSystem, 0);
        EXPECT_EQ(m->alertSubSystem, 0);
        EXPECT_EQ(m->alertOccurrenceNumber, 0);
        EXPECT_EQ(m->alertPriority, 0);
        EXPECT_EQ(m->alertState, 0);
        EXPECT_EQ(m->enabled, 0);
        EXPECT_TRUE(m->alertTexts.empty());
        EXPECT_TRUE(m->alertLocationTexts.empty());
    }
    {
        OverGarbage<AlertBusUpdateMessage> m;
        EXPECT_EQ(m->alertId, 0);
        EXPECT_EQ(m->alertType, 0);
        EXPECT_EQ(m->alertCategory, 0);
        EXPECT_EQ(m->alertSystem, 0);
        EXPECT_EQ(m->alertSubSystem, 0);
        EXPECT_EQ(m->dataSourceNetworkName, 0u);
        EXPECT_EQ(m->dataSourceInstance, 0);
        EXPECT_EQ(m->dataSourceIndexSource, 0);
        EXPECT_EQ(m->alertOccurrenceNumber, 0);
        EXPECT_EQ(m->temporarySilenceStatus, 0);
        EXPECT_EQ(m->acknowledgeStatus, 0);
        EXPECT_EQ(m->escalationStatus, 0);
        EXPECT_EQ(m->temporarySilenceSupport, 0);
        EXPECT_EQ(m->acknowledgeSupport, 0);
        EXPECT_EQ(m->escalationSupport, 0);
        EXPECT_EQ(m->reservedBytes, (std::array<uint8_t, 16>{}));
        EXPECT_EQ(m->triggerConditionThresholdStatus, 0);
        EXPECT_EQ(m->alertPriority, 0);
        EXPECT_EQ(m->alertState, 0);
        EXPECT_EQ(m->sourceAddress, 0);
    }
    {
        OverGarbage<AlertBusAcknowledgeMessage> m;
        EXPECT_EQ(m->alertId, 0);
        EXPECT_EQ(m->alertType, 0);
        EXPECT_EQ(m->alertCategory, 0);
        EXPECT_EQ(m->alertSystem, 0);
        EXPECT_EQ(m->alertSubSystem, 0);
        EXPECT_EQ(m->dataSourceNetworkName, 0u);
        EXPECT_EQ(m->dataSourceInstance, 0);
        EXPECT_EQ(m->dataSourceIndexSource, 0);
        EXPECT_EQ(m->alertOccurrenceNumber, 0);
        EXPECT_EQ(m->alertState, 0);
        EXPECT_EQ(m->destinationAddress, 0);
    }
    {
        OverGarbage<AlertBusEnableDisableMessage> m;
        EXPECT_EQ(m->alertId, 0);
        EXPECT_EQ(m->alertControl, 0);
        EXPECT_EQ(m->destinationAddress, 0);
        OverGarbage<AlertEnableDisableMessage> r;
        EXPECT_EQ(r->alertId, 0);
        EXPECT_EQ(r->enableValue, 0);
        OverGarbage<AlertAcknowledgeMessage> a;
        EXPECT_EQ(a->alertId, 0);
        OverGarbage<AlertBusTextRequestMessage> t;
        EXPECT_EQ(t->alertId, 0);
        OverGarbage<AlertBusConfigurationUpdateMessage> c;
        EXPECT_EQ(c->alertId, 0);
        EXPECT_EQ(c->alertControl, 0);
        OverGarbage<AlertBusTextUpdateMessage> u;
        EXPECT_EQ(u->alertId, 0);
        EXPECT_EQ(u->languageId, 0);
        EXPECT_TRUE(u->alertTextDescription.empty());
        EXPECT_TRUE(u->alertLocationTextDescription.empty());
    }
}

TEST(GatewayMessageDefaults, InternalApiMessagesEmpty) {
    EXPECT_EQ(SetUnitId().unit.ByteSizeLong(), 0u);
    EXPECT_EQ(BootloaderReply().bootloadingReply.ByteSizeLong(), 0u);
    EXPECT_FALSE(BootloaderReply().bootloadingReply.has_globalinformation());
    EXPECT_EQ(NetListSetup().netListSetup.ByteSizeLong(), 0u);
    EXPECT_EQ(NetListSignalData().netListSignalData.ByteSizeLong(), 0u);
    EXPECT_EQ(NetListPropertiesData().netListPropertiesData.ByteSizeLong(), 0u);
    EXPECT_EQ(NetListComplete().netListComplete.ByteSizeLong(), 0u);
    EXPECT_EQ(NetListAck().netListAcknowledgment.ByteSizeLong(), 0u);
}

TEST(GatewayMessageCopy, AlertStatusCopyCarriesRequestIdAndOwnsItsMaps) {
    AlertStatusMessage original;
    original.requestId = "call-7";
    original.alertId = 513;
    original.alertTexts["en-US"] = {0x05, 0x01, 'H', 0x00};
    original.alertLocationTexts["de-DE"] = {0x03, 0x01, 'B'};

    AlertStatusReply reply;
    reply.alerts.push_back(original);
    AlertStatusMessage& copy = reply.alerts.front();
    EXPECT_EQ(copy.requestId, "call-7");
    EXPECT_EQ(copy.alertId, 513);
    EXPECT_EQ(copy.alertTexts, original.alertTexts);

    copy.alertTexts["en-US"].push_back('i');
    copy.alertTexts["sv-SE"] = {0x01};
    copy.alertLocationTexts.clear();
    EXPECT_EQ(original.alertTexts.size(), 1u);
    EXPECT_EQ(original.alertTexts.at("en-US"), (std::vector<uint8_t>{0x05, 0x01, 'H', 0x00}));
    EXPECT_EQ(original.alertLocationTexts.size(), 1u);

    AlertStatusMessage assigned;
    assigned = original;
    EXPECT_EQ(assigned.requestId, "call-7");
    EXPECT_EQ(assigned.alertLocationTexts, original.alertLocationTexts);
}

TEST(GatewayMessageCopy, StatusUpdateCopyCarriesRequestIdAndStatus) {
    MfdStatusUpdate original;
    original.requestId = "client-3";
    original.channelId = 42;
    original.rawStatus[9] = 0x7F;
    MfdStatusUpdateReply reply;
    reply.updates.push_back(original);
    EXPECT_EQ(reply.updates.front().requestId, "client-3");
    EXPECT_EQ(reply.updates.front().channelId, 42);
    EXPECT_EQ(reply.updates.front().rawStatus[9], 0x7F);
}

TEST(GatewayMessageCopy, InternalApiMessageCopiesItsProtobuf) {
    SetUnitId original;
    original.unit.set_productcode(1201);
    original.unit.set_unitid(4);
    original.unit.set_ismaster(true);
    SetUnitId copy = original;
    copy.unit.set_unitid(5);
    EXPECT_EQ(original.unit.unitid(), 4u);
    EXPECT_EQ(copy.unit.productcode(), 1201u);
    EXPECT_TRUE(copy.unit.ismaster());
}

// A cached channel and the status entry it must give.
struct ChannelCase {
    const char* label;
    uint32_t id;
    uint8_t type;
    bool statusValid;
    uint32_t value;
    std::array<uint8_t, 10> status;
    uint8_t state;
    uint16_t dimmerLevel;
    uint32_t signalValue;
    uint8_t flags;
    uint8_t secondStatus;
};

TEST(MfdStatusUpdateFromChannel, FieldsFollowTheChannelType) {
    const std::vector<ChannelCase> cases = {
        // label, id, type, valid, value, status, -> state, level, signal, flags, second
        {"no status yet", 17, kChannelKindDimmer, false, 0x81, {0x81, 0x32, 1, 2, 3, 4}, 0, 0, 0, 0, 0},
        {"pulse on", 5, kChannelKindPulse, true, 0x01, {0x01}, 0x01, 0, 0, 0, 0},
        {"momentary unavailable and on", 6, kChannelKindMomentary, true, 0x81, {0x81}, 0x81, 0, 0, 0, 0},
        {"pulse value above a byte", 7, kChannelKindPulse, true, 0x1FF, {0xFF}, 0xFF, 0, 0, 0, 0},
        {"dimmer at 50 %", 300, kChannelKindDimmer, true, 0x01, {0x01, 0x32}, 0, 500, 0, 0x01, 0},
        {"dimmer at 100 %", 301, kChannelKindDimmer, true, 0x01, {0x01, 100}, 0, 1000, 0, 0x01, 0},
        {"signal value 10000", 499, kChannelKindSignalValue, true, 0x81, {0x81, 0x00, 0x10, 0x27, 0x00, 0x00},
         1, 0, 10000, 0x81, 0},
        {"signal value off, high bytes", 500, kChannelKindSignalValue, true, 0x0A,
         {0x0A, 0x03, 0x78, 0x56, 0x34, 0x12}, 0, 0, 0x12345678, 0x0A, 0x03},
        {"unknown type", 8, 2, true, 0x01, {0x01, 0x02, 0x03}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qel::core::MfdChannel channel(c.id);
        channel.type = c.type;
        channel.value = c.value;
        channel.status = c.status;
        channel.status[9] = 0x99;  // bytes past the signal value still travel in the raw status
        channel.statusValid = c.statusValid;
        channel.inConfiguration = c.statusValid;
        channel.statusCurrent = c.statusValid;

        const MfdStatusUpdate update(channel);
        EXPECT_TRUE(update.requestId.empty());
        EXPECT_EQ(update.channelId, c.id);
        EXPECT_EQ(update.channelType, c.type);
        EXPECT_EQ(update.state, c.state);
        EXPECT_EQ(update.reservedState, 0);
        EXPECT_EQ(update.dimmerLevel, c.dimmerLevel);
        EXPECT_EQ(update.signalValue, c.signalValue);
        EXPECT_EQ(update.flags, c.flags);
        EXPECT_EQ(update.secondStatus, c.secondStatus);
        if (c.statusValid) {
            EXPECT_EQ(update.rawValue, c.value);
            EXPECT_EQ(update.rawStatus, channel.status);
        } else {
            EXPECT_EQ(update.rawValue, 0u);
            EXPECT_EQ(update.rawStatus, (std::array<uint8_t, 10>{}));
        }
    }
}

class AlertStatusFromAlert : public ::testing::Test {
protected:
    AlertStatusFromAlert() {
        _alert.alertId = 0x1234;
        _alert.alertType = 2;
        _alert.alertCategory = 1;
        _alert.alertSource = 35;
        _alert.alertSystem = 6;
        _alert.alertSubSystem = 7;
        _alert.alertOccurrenceNumber = 9;
        _alert.alertPriority = 3;
        _alert.alertState = 4;
        _alert.enabled = 1;
        // Fields the message does not carry.
        _alert.dataSourceNetworkName = 0x0102030405060708ULL;
        _alert.textRequested = true;
        _alert.hasTexts = true;
    }

    qel::core::NmeaAlert _alert;
};

TEST_F(AlertStatusFromAlert, CarriesTheAlertFieldsAndNoRequestId) {
    const AlertStatusMessage message(_alert);
    EXPECT_TRUE(message.requestId.empty());
    EXPECT_EQ(message.alertId, 0x1234);
    EXPECT_EQ(message.alertType, 2);
    EXPECT_EQ(message.alertCategory, 1);
    EXPECT_EQ(message.alertSource, 35);
    EXPECT_EQ(message.alertSystem, 6);
    EXPECT_EQ(message.alertSubSystem, 7);
    EXPECT_EQ(message.alertOccurrenceNumber, 9);
    EXPECT_EQ(message.alertPriority, 3);
    EXPECT_EQ(message.alertState, 4);
    EXPECT_EQ(message.enabled, 1);
    EXPECT_TRUE(message.alertTexts.empty());
    EXPECT_TRUE(message.alertLocationTexts.empty());
}

TEST_F(AlertStatusFromAlert, LanguageIdsBecomeLocales) {
    _alert.texts[0] = {0x04, 0x01, 'A', 0x00};
    _alert.texts[8] = {0x04, 0x01, 'F', 0x00};
    _alert.texts[19] = {0x04, 0x01, 'S', 0x00};
    _alert.locationTexts[12] = {0x04, 0x01, 'J', 0x00};

    const AlertStatusMessage message(_alert);
    ASSERT_EQ(message.alertTexts.size(), 3u);
    EXPECT_EQ(message.alertTexts.at("en-US"), _alert.texts[0]);
    EXPECT_EQ(message.alertTexts.at("fr-FR"), _alert.texts[8]);
    EXPECT_EQ(message.alertTexts.at("sv-SE"), _alert.texts[19]);
    ASSERT_EQ(message.alertLocationTexts.size(), 1u);
    EXPECT_EQ(message.alertLocationTexts.at("ja-JP"), _alert.locationTexts[12]);
}

TEST_F(AlertStatusFromAlert, IdsOutsideTheTableFallBackToEnUsWithoutDisplacingIt) {
    _alert.texts[25] = {0x02, 0x01};
    _alert.locationTexts[20] = {0x03, 0x01, 'X'};
    _alert.locationTexts[255] = {0x03, 0x01, 'Y'};
    {
        const AlertStatusMessage message(_alert);
        ASSERT_EQ(message.alertTexts.size(), 1u);
        EXPECT_EQ(message.alertTexts.at("en-US"), _alert.texts[25]);
        // The first id (in ascending order) that lands on "en-US" keeps the key.
        ASSERT_EQ(message.alertLocationTexts.size(), 1u);
        EXPECT_EQ(message.alertLocationTexts.at("en-US"), _alert.locationTexts[20]);
    }
    _alert.texts[0] = {0x04, 0x01, 'E', 0x00};
    const AlertStatusMessage message(_alert);
    ASSERT_EQ(message.alertTexts.size(), 1u);
    EXPECT_EQ(message.alertTexts.at("en-US"), _alert.texts[0]);
}

}  // namespace
}  // namespace qel::base::gateway
