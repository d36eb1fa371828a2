// The public API's side of the real core: its requests routed through the core gateway and the core
// message manager with its own processors, and the core's answers dispatched back to the public
// gRPC adapter under the request's id, where they fill the API configuration and waiting calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/gateway/messages.h"
#include "core/api/gateway/qel_core_grpc_adapter.h"
#include "core/api/grpc/public/api_end_point.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/mfd_channel_collection.h"
#include "core/nmea_alert_collection.h"
#include "support/fake_call_data.h"
#include "support/fake_json_reader.h"
#include "support/fake_gateway.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;
namespace v1 = protocol::qel::api::v1;

// Everything here is the real core except the JSON reader and the few fakes a test adds itself.
// Requests and answers sit in queues until a test calls Round(), so a test can look at the state
// before and after the core has run.
class PublicApiCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file must exist before the manager is built from its path. The numeric types matter
        // to the tests: 0 is expected back as pulse and 3 as dimmer.
        TempDirectory::Write(_dir.File("signal-info.json"), R"([
            {"signalId": 1, "description": "Deck light", "channelType": 0, "channelSettingType": 1},
            {"signalId": 3, "description": "Saloon", "channelType": 3, "dataType": 9}])");
        _manager = std::make_shared<core::CoreMessageManager>(_dir.File("signal-info.json"), _dir.File("notused"));
        _coreCommunicator->SetCoreMessageManager(_manager);
        _manager->Init(nullptr, _channels, _coreCommunicator,
                       std::make_shared<core::NmeaAlertCollection>(_coreCommunicator), _serviceProvider, {});
        _gateway->SetCoreMessageManager(_manager);

        // Client "a" lists channel 1 before channel 3, so index 0 and index 1 of its channels in
        // the first test are these two, in this order.
        _reader->document = nlohmann::json::parse(R"({"apiGuid": "g", "masterChecksum": 0, "clients": [
            {"clientGuid": "a", "channels": [{"channelIdentifier": 1}, {"channelIdentifier": 3}]}]})");
        _adapter->AddCoreMessageTypes();
        _endPoint->CreateConfiguration(_adapter, {}, _reader);
        _adapter->Init(_endPoint);
        // The adapter joins the gateway last, when its message types, configuration and end point
        // are already in place.
        _gateway->AddAdapter(_adapter);
    }

    // One message-management round, as the core's timer runs it.
    void Round() {
        // The manager goes first so that the answers it produces are handed out by the gateway in
        // the same round. The tests count on one call taking a request all the way to its answer.
        _manager->RunFifo();
        _gateway->RunFifo();
    }

    // Members are initialised in the order they are declared: the gateway has to stand before the
    // adapter and the loop before the end point, as their initialisers use them.
    TempDirectory _dir;
    std::shared_ptr<core::CoreMessageManager> _manager;
    std::shared_ptr<core::MfdChannelCollection> _channels = std::make_shared<core::MfdChannelCollection>();
    std::shared_ptr<core::CoreCommunicator> _coreCommunicator = std::make_shared<core::CoreCommunicator>();
    std::shared_ptr<core::CoreServiceProvider> _serviceProvider = std::make_shared<core::CoreServiceProvider>();
    std::shared_ptr<core::gateway::QelCoreGateway> _gateway = std::make_shared<core::gateway::QelCoreGateway>();
    std::shared_ptr<base::uv::Loop> _loop = base::uv::Loop::Create();
    std::shared_ptr<FakeJsonReader> _reader = std::make_shared<FakeJsonReader>();
    std::shared_ptr<core::api::gateway::QelCoreGrpcAdapter> _adapter =
        std::make_shared<core::api::gateway::QelCoreGrpcAdapter>(_gateway);
    std::shared_ptr<core::api::ApiEndPoint> _endPoint = std::make_shared<core::api::ApiEndPoint>(_loop, "127.0.0.1");
};

TEST_F(PublicApiCoreTest, ResetFillsTheChannelTypesFromTheCoresChannelConfiguration) {
    // The core's channel-configuration step answers with the channel collection's configuration.
    _manager->GetRouter()->AddPath(
        core::processor_id::kChannelConfiguration,
        std::make_shared<FakeCoreProcessor>(core::processor_id::kChannelConfiguration, nullptr,
                                            [this](core::gateway::QelCoreGatewayInternalMessage& envelope) {
                                                // The processor answers by putting the reply into
                                                // the envelope it was given.
                                                envelope.message = _channels->CreateChannelConfigurationReply();
                                            }));
    _endPoint->ResetCallDataAndConfiguration();
    auto configuration = _endPoint->GetConfiguration();
    // The reset has only sent the request, so no type is known until the round below.
    EXPECT_FALSE(configuration->GetChannelType(1).has_value());
    Round();
    EXPECT_TRUE(configuration->IsChannelOfType(1, v1::CHANNEL_TYPE_PULSE));
    EXPECT_TRUE(configuration->IsChannelOfType(3, v1::CHANNEL_TYPE_DIMMER));
    const core::api::ClientChannels& channels = *configuration->GetClient("a");
    EXPECT_EQ(channels[0].name, "Deck light");
    // The setting type 1 of the signal file arrives as the switching mode of channel 1, and the
    // data type 9 as the item format of channel 3.
    EXPECT_EQ(channels[0].pulseSwitchingMode, 1);
    EXPECT_EQ(channels[1].dataItemFormat, 9);
}

TEST_F(PublicApiCoreTest, AStatusRequestIsAnsweredToTheWaitingCallUnderItsId) {
    // The bus reports channel 3 as a dimmer.
    auto reported = std::make_shared<msg::MfdStatusUpdateMessage>();
    msg::MfdStatusUpdate update;
    update.channelType = msg::kChannelKindDimmer;
    update.channelId = 3;
    update.rawStatus = {0x01, 40};  // on, level 40 %
    reported->updates.push_back(update);
    _coreCommunicator->Send(reported);
    // This round stores the reported status before the request is made, so that the request finds
    // something to answer with.
    Round();

    auto client = _endPoint->GetApiClient("peer").lock();
    auto call = std::make_shared<FakeCallData>("42", false);
    // The call has to be waiting before the round that delivers the reply, because the reply looks
    // it up by its id "42".
    client->AddWaitingCallData(call);
    auto request = std::make_shared<msg::MfdStatusUpdateRequest>();
    request->requestId = "42";
    request->channelIds = {3};
    _adapter->SendToCore(request);
    Round();
    ASSERT_EQ(call->responses.size(), 1u);
    v1::ChannelStatusUpdateDimmer dimmer;
    ASSERT_TRUE(call->responses[0].UnpackTo(&dimmer));
    EXPECT_EQ(dimmer.channelidentifier(), 3u);
    EXPECT_TRUE(dimmer.status().on());
    // The bus reported 40 percent, which is 40 * 10 = 400 tenths.
    EXPECT_EQ(dimmer.value(), 400u) << "the core's status entries carry tenths of a percent";
    EXPECT_EQ(call->wakeUps, 1);
}

}  // namespace
}  // namespace qel::test
