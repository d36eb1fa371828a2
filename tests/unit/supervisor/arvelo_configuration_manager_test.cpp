#include "supervisor/arvelo_configuration_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_qel_internal_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/time_scale.h"

namespace qel::supervisor {
namespace {

namespace api = ::protocol::qel::api::internal;
using test::FakeQelInternalApi;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uint8_t kMasterId = 5;
constexpr uint32_t kCheckSum = 0x11223344;

class FakeSupervisorMode : public ISupervisorMode {
public:
    SupervisorMode GetMode() const override { return mode; }
    void SetMode(SupervisorMode newMode) override {
        mode = newMode;
        changes.push_back(static_cast<int>(newMode));
    }
    SupervisorMode mode = SupervisorMode::DEFAULT;
    std::vector<int> changes;
};

class FakePages : public ws::IConfigurationBroadcast {
public:
    void BroadcastConfiguration(const nlohmann::json& payload) override { configurations.push_back(payload); }
    void BroadcastUnitInfo(const nlohmann::json& payload) override { unitInfos.push_back(payload); }
    std::vector<nlohmann::json> configurations;
    std::vector<nlohmann::json> unitInfos;
};

// A configuration whose second unit (id 5) is the master, with signal packets numbered 1, 2, ...
// and properties packets numbered 100, 101, ...
std::shared_ptr<ConfigurationObject> MakeConfiguration(int signals, int properties, bool withMaster = true) {
    auto configuration = std::make_shared<ConfigurationObject>();
    configuration->checkSum = kCheckSum;
    for (const uint8_t id : std::vector<uint8_t>{3, kMasterId, 7}) {
        auto unit = std::make_shared<Unit>();
        unit->unitId = id;
        unit->isMaster = withMaster && id != 3;  // 5 comes first of the two marked
        configuration->units.push_back(unit);
    }
    for (int i = 1; i <= signals; ++i) {
        api::NetListSignalData packet;
        packet.set_sequencenumberbyte1(i & 0xFF);
        packet.set_sequencenumberbyte2(i >> 8);
        packet.add_components(i);
        configuration->signalPackets.push(packet);
    }
    for (int i = 100; i < 100 + properties; ++i) {
        api::NetListPropertiesData packet;
        packet.set_datatransferpackagenumberbyte1(i & 0xFF);
        configuration->propertiesPackets.push(packet);
    }
    return configuration;
}

class ArveloConfigurationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager.Init(pages, mode, client);
        // A master that answers every step as it should.
        qel.SetReplies("GetBootloaderInformation", {FakeQelInternalApi::Reply(17, kMasterId, true)});
        qel.SetReplies("SetNetListSetup", {FakeQelInternalApi::Ack(0, 0)}, true);
        qel.SetScript(
            "SetNetListSignalData",
            [](const google::protobuf::Message& request) {
                const auto& packet = static_cast<const api::NetListSignalData&>(request);
                return std::vector<api::MessageWrapper>{FakeQelInternalApi::Ack(packet.sequencenumberbyte1(), 0)};
            },
            true);
        qel.SetReplies("SetNetListPropertiesData", {FakeQelInternalApi::Ack(999, 1)}, true);
        qel.SetReplies("SetNetListComplete", {FakeQelInternalApi::Ack(42, 0)}, true);
    }

    std::vector<std::string> StatusMessages() const {
        std::vector<std::string> messages;
        for (const nlohmann::json& payload : pages->configurations) {
            messages.push_back(payload.at("status").value("message", ""));
        }
        return messages;
    }

    FakeQelInternalApi qel;
    // Short deadlines, so that every stream that gets no acceptable answer ends soon, yet long
    // enough for a first call that connects on a loaded machine.
    const int deadlineMs = static_cast<int>(test::Scaled(std::chrono::milliseconds{500}).count());
    std::shared_ptr<qel::QelInternalApiClient> client =
        std::make_shared<qel::QelInternalApiClient>(deadlineMs, deadlineMs, qel.Channel(), qel.Port());
    std::shared_ptr<FakeSupervisorMode> mode = std::make_shared<FakeSupervisorMode>();
    std::shared_ptr<FakePages> pages = std::make_shared<FakePages>();
    ArveloConfigurationManager manager;
};

TEST_F(ArveloConfigurationManagerTest, CleanTransferSendsEveryStepToTheMasterAndReportsItsProgress) {
    EXPECT_EQ(manager.StartConfiguration(MakeConfiguration(3, 2)), 0);

    // 3 signal and 2 properties packets: 7 steps.
    const std::vector<nlohmann::json> expected = {
        {{"type", "CONFIGURATION_STARTED"}, {"message", "Configuration started."}},
        {{"progress", 14}, {"message", "Calculate next state"}},
        {{"type", "CONFIGURATION_SIGNAL_STARTED"}, {"progress", 14}, {"message", "Configuration Started."}},
        {{"progress", 28}, {"message", "Calculate next state"}},
        {{"progress", 42}, {"message", "Calculate next state"}},
        {{"progress", 57}, {"message", "Calculate next state"}},
        {{"type", "CONFIGURATION_SIGNAL_COMPLETED"}, {"progress", 57}, {"message", "Configuration signal completed."}},
        {{"type", "CONFIGURATION_PROPERTIES_STARTED"}, {"progress", 57}, {"message", "Configuration properties started."}},
        {{"type", "CONFIGURATION_PROPERTIES_COMPLETED"}, {"progress", 85}, {"message", "Configuration properties completed."}},
        {{"type", "CONFIGURATION_COMPLETED"}, {"progress", 100}, {"message", "Configuration complete."}},
    };
    ASSERT_EQ(pages->configurations.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pages->configurations[i], (nlohmann::json{{"status", expected[i]}})) << "message " << i;
    }
    EXPECT_THAT(mode->changes, ElementsAre(4, 0));

    EXPECT_THAT(qel.Requests<api::Request>("GetBootloaderInformation"), ::testing::SizeIs(1));
    const auto setups = qel.Requests<api::NetListSetup>("SetNetListSetup");
    ASSERT_EQ(setups.size(), 1u);
    const api::NetListSetup& setup = setups[0];
    EXPECT_EQ(setup.arvda(), kMasterId);
    EXPECT_EQ(setup.arvsa(), 0u);
    EXPECT_EQ(setup.destination(), 17u);
    EXPECT_EQ(setup.totalnumberofsignalspacketsbyte1(), 3u);
    EXPECT_EQ(setup.totalnumberofpropertiesbyte1(), 2u);
    EXPECT_THAT((std::vector<uint32_t>{setup.crc32checksumtotaltransferbyte1(), setup.crc32checksumtotaltransferbyte2(),
                                       setup.crc32checksumtotaltransferbyte3(), setup.crc32checksumtotaltransferbyte4()}),
                ElementsAre(0x44, 0x33, 0x22, 0x11));

    const auto signals = qel.Requests<api::NetListSignalData>("SetNetListSignalData");
    ASSERT_EQ(signals.size(), 3u);
    for (size_t i = 0; i < signals.size(); ++i) {
        EXPECT_EQ(signals[i].sequencenumberbyte1(), i + 1);
        EXPECT_EQ(signals[i].arvsa(), kMasterId);
        EXPECT_EQ(signals[i].arvda(), 0u);
        EXPECT_EQ(signals[i].destination(), 17u);
        EXPECT_THAT(signals[i].components(), ElementsAre(i + 1));
    }
    const auto properties = qel.Requests<api::NetListPropertiesData>("SetNetListPropertiesData");
    ASSERT_EQ(properties.size(), 2u);
    for (size_t i = 0; i < properties.size(); ++i) {
        EXPECT_EQ(properties[i].datatransferpackagenumberbyte1(), 100 + i);
        EXPECT_EQ(properties[i].arvda(), kMasterId);
        EXPECT_EQ(properties[i].destination(), 17u);
    }
    const auto completes = qel.Requests<api::NetListComplete>("SetNetListComplete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].arvda(), kMasterId);
    EXPECT_EQ(completes[0].destination(), 17u);
    EXPECT_EQ(completes[0].totalnumberofdatatransferpackagesbyte1(), 3u);
    EXPECT_EQ(completes[0].totalnumberofpropertiespackagesbyte1(), 0u);
    EXPECT_EQ(completes[0].crcchecksumoftotaltransfersbyte1(), 0x44u);
    EXPECT_EQ(completes[0].crcchecksumoftotaltransfersbyte4(), 0x11u);
}

TEST_F(ArveloConfigurationManagerTest, MasterIsAddressedAtTheSourceOfTheLastCapableReplyWithItsId) {
    qel.SetReplies("GetBootloaderInformation",
                   {FakeQelInternalApi::Reply(17, kMasterId, true), FakeQelInternalApi::Reply(23, kMasterId, true),
                    FakeQelInternalApi::Reply(30, kMasterId, false), FakeQelInternalApi::Reply(40, 6, true)});
    manager.StartConfiguration(MakeConfiguration(0, 0));

    const auto setups = qel.Requests<api::NetListSetup>("SetNetListSetup");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].destination(), 23u);
    EXPECT_EQ(StatusMessages().back(), "Configuration complete.");
}

struct FailureCase {
    const char* name;
    std::function<void(FakeQelInternalApi&)> script;
    const char* lastStatus;
    const char* errorLine;
    std::vector<std::string> calls;  // the steps that reached qel
};

class ArveloConfigurationManagerFailureTest : public ArveloConfigurationManagerTest,
                                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ArveloConfigurationManagerFailureTest, FirstMissingAcknowledgementEndsTheTransfer) {
    test::LogCapture log;
    GetParam().script(qel);
    manager.StartConfiguration(MakeConfiguration(2, 1));

    const nlohmann::json& last = pages->configurations.back().at("status");
    EXPECT_EQ(last.at("type"), "ERROR");
    EXPECT_EQ(last.at("message"), GetParam().lastStatus);
    if (GetParam().errorLine[0] != '\0') {
        EXPECT_TRUE(log.Contains(GetParam().errorLine, "ERROR")) << GetParam().errorLine;
    }
    EXPECT_THAT(qel.Calls(), ElementsAreArray(GetParam().calls));
    EXPECT_THAT(mode->changes, ElementsAre(4, 0));
}

const std::vector<std::string> kUpToSetup = {"GetBootloaderInformation", "SetNetListSetup"};

INSTANTIATE_TEST_SUITE_P(
    Steps, ArveloConfigurationManagerFailureTest,
    ::testing::Values(
        FailureCase{"MasterNotCapable",
                    [](FakeQelInternalApi& qel) {
                        qel.SetReplies("GetBootloaderInformation", {FakeQelInternalApi::Reply(17, kMasterId, false)});
                    },
                    "Cant find master on system.", "", {"GetBootloaderInformation"}},
        FailureCase{"SetupAckForOtherPackageOrRefusingCode",
                    [](FakeQelInternalApi& qel) {
                        qel.SetReplies("SetNetListSetup", {FakeQelInternalApi::Ack(1, 0), FakeQelInternalApi::Ack(0, 2)},
                                       true);
                    },
                    "Error on net list startup.", "Error ACK from master. Configuration aborted", kUpToSetup},
        FailureCase{"SignalAckForOtherPackage",
                    [](FakeQelInternalApi& qel) {
                        qel.SetReplies("SetNetListSignalData", {FakeQelInternalApi::Ack(9, 0)});
                    },
                    "Error when running signals.", "Signal ack error",
                    {"GetBootloaderInformation", "SetNetListSetup", "SetNetListSignalData"}},
        FailureCase{"PropertiesOnlyRefused",
                    [](FakeQelInternalApi& qel) {
                        qel.SetReplies("SetNetListPropertiesData", {FakeQelInternalApi::Ack(100, 2)});
                    },
                    "Error when running properties.", "Properties data package ack error",
                    {"GetBootloaderInformation", "SetNetListSetup", "SetNetListSignalData", "SetNetListSignalData",
                     "SetNetListPropertiesData"}},
        FailureCase{"CompleteUnanswered",
                    [](FakeQelInternalApi& qel) { qel.SetReplies("SetNetListComplete", {}, true); },
                    "Error when running net list complete.", "Netlist complete error.",
                    {"GetBootloaderInformation", "SetNetListSetup", "SetNetListSignalData", "SetNetListSignalData",
                     "SetNetListPropertiesData", "SetNetListComplete"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ArveloConfigurationManagerTest, ConfigurationWithoutMasterOnlyTogglesTheMode) {
    EXPECT_EQ(manager.StartConfiguration(MakeConfiguration(2, 2, false)), 0);
    EXPECT_EQ(manager.StartConfiguration(std::make_shared<ConfigurationObject>()), 0);
    EXPECT_THAT(mode->changes, ElementsAre(4, 0, 4, 0));
    EXPECT_TRUE(pages->configurations.empty());
    EXPECT_TRUE(qel.Calls().empty());
}

TEST_F(ArveloConfigurationManagerTest, BusySupervisorRefusesTheTransfer) {
    mode->mode = SupervisorMode::UPGRADING_GRAPHICS;
    EXPECT_EQ(manager.StartConfiguration(MakeConfiguration(1, 1)), 1);
    EXPECT_TRUE(mode->changes.empty());
    EXPECT_TRUE(pages->configurations.empty());
    EXPECT_TRUE(qel.Calls().empty());
}

TEST_F(ArveloConfigurationManagerTest, NetListWhosePacketCountWouldWrapIsRefusedBeforeAnythingIsSent) {
    // 65536 packets of one kind would be announced as 0; 65535 still fit the count's 16 bits.
    for (const auto& [signals, properties] : {std::pair{65536, 0}, std::pair{0, 65536}}) {
        SCOPED_TRACE(signals);
        pages->configurations.clear();
        EXPECT_EQ(manager.StartConfiguration(MakeConfiguration(signals, properties)), 2);
        EXPECT_THAT(StatusMessages(), ElementsAre("Net list too large."));
        EXPECT_EQ(pages->configurations[0]["status"]["type"], "ERROR");
    }
    EXPECT_TRUE(mode->changes.empty());
    EXPECT_TRUE(qel.Calls().empty());

    qel.SetReplies("GetBootloaderInformation", {});
    EXPECT_EQ(manager.StartConfiguration(MakeConfiguration(65535, 0)), 0);
    EXPECT_THAT(mode->changes, ElementsAre(4, 0));
    EXPECT_EQ(qel.Calls().front(), "GetBootloaderInformation");
}

TEST_F(ArveloConfigurationManagerTest, WithoutTheClientTheMasterIsNotFound) {
    client.reset();
    manager.StartConfiguration(MakeConfiguration(1, 1));
    EXPECT_THAT(StatusMessages(), ElementsAre("Configuration started.", "Cant find master on system."));
    EXPECT_THAT(mode->changes, ElementsAre(4, 0));
}

TEST_F(ArveloConfigurationManagerTest, ReloadUnitsSendsEveryReplyAsUnitDetail) {
    api::BootloadingReply reply;
    reply.set_sourceaddress(17);
    reply.set_arvsa(kMasterId);
    reply.set_mastercapable(true);
    reply.mutable_globalinformation()->set_serialnumber(1234);
    qel.SetReplies("GetBootloaderInformation", {FakeQelInternalApi::Wrap(reply), FakeQelInternalApi::Ack(0, 0),
                                                FakeQelInternalApi::Reply(23, 6, false)});
    manager.ReloadUnits();

    ASSERT_EQ(pages->unitInfos.size(), 2u);
    EXPECT_EQ(pages->unitInfos[0],
              (nlohmann::json{{"unitDetail",
                               {{"sourceAddress", 17},
                                {"arvSa", 5},
                                {"masterCapable", true},
                                {"globalInformation", {{"SerialNumber", 1234}}}}}}));
    EXPECT_EQ(pages->unitInfos[1], (nlohmann::json{{"unitDetail", {{"sourceAddress", 23}, {"arvSa", 6}}}}));
    EXPECT_EQ(qel.Requests<api::Request>("GetBootloaderInformation").at(0).sourceaddress(), 255u);
}

nlohmann::json UnitInfo() {
    return {{"arvSa", 300},
            {"masterEngaged", true},
            {"globalInformation", {{"serialNumber", 70000}, {"productCode", 9}}}};
}

TEST_F(ArveloConfigurationManagerTest, UnsetMasterNetListIsOneFixedSignalPacket) {
    const auto configuration = ArveloConfigurationManager::MakeUnsetMasterConfiguration(UnitInfo());
    EXPECT_EQ(configuration->checkSum, 3064629642u);
    ASSERT_EQ(configuration->units.size(), 1u);
    const Unit& unit = *configuration->units[0];
    EXPECT_EQ(unit.unitId, 44);  // low 8 bits of 300
    EXPECT_TRUE(unit.isMaster);
    EXPECT_EQ(unit.serialNumber, 70000u);
    EXPECT_EQ(unit.productCode, 9);
    EXPECT_EQ(unit.sourceAddress, 255);
    EXPECT_FALSE(unit.matched);
    ASSERT_EQ(configuration->signalPackets.size(), 1u);
    const api::NetListSignalData& packet = configuration->signalPackets.front();
    EXPECT_EQ(packet.totalnumberofentriesbyte1(), 1u);
    EXPECT_EQ(packet.recordcomponentidbyte1(), 2u);
    EXPECT_THAT(packet.components(), ElementsAre(2, 0));
    EXPECT_TRUE(configuration->propertiesPackets.empty());
}

TEST_F(ArveloConfigurationManagerTest, UnsetMasterOfAUnitNotEngagedSendsNothingToTheBus) {
    nlohmann::json unitInfo = UnitInfo();
    unitInfo["masterEngaged"] = false;
    manager.StartConfiguration(ArveloConfigurationManager::MakeUnsetMasterConfiguration(unitInfo));
    EXPECT_THAT(mode->changes, ElementsAre(4, 0));
    EXPECT_TRUE(qel.Calls().empty());
}

TEST(UnsetMasterConfiguration, EachValueIsRequiredWithItsJsonType) {
    const std::vector<std::function<void(nlohmann::json&)>> breakages = {
        [](nlohmann::json& u) { u.erase("arvSa"); },
        [](nlohmann::json& u) { u["arvSa"] = true; },
        [](nlohmann::json& u) { u["masterEngaged"] = 1; },
        [](nlohmann::json& u) { u.erase("globalInformation"); },
        [](nlohmann::json& u) { u["globalInformation"]["serialNumber"] = "70000"; },
        [](nlohmann::json& u) { u["globalInformation"].erase("productCode"); },
        [](nlohmann::json& u) { u = nlohmann::json::array(); },
        // Numbers that no 32-bit field holds, or that are not whole: never converted.
        [](nlohmann::json& u) { u["arvSa"] = 1e10; },
        [](nlohmann::json& u) { u["arvSa"] = 2.5; },
        [](nlohmann::json& u) { u["globalInformation"]["serialNumber"] = -1.0; },
        [](nlohmann::json& u) { u["globalInformation"]["productCode"] = 4294967296.0; },
    };
    for (size_t i = 0; i < breakages.size(); ++i) {
        nlohmann::json unitInfo = UnitInfo();
        breakages[i](unitInfo);
        EXPECT_THROW(ArveloConfigurationManager::MakeUnsetMasterConfiguration(unitInfo), std::exception) << i;
    }
}

}  // namespace
}  // namespace qel::supervisor
