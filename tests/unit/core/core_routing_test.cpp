// Routing through the core: slips, processors, the round, and the gateway's dispatch to adapters.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gateway/messages.h"
#include "core/api/gateway/qel_internal_api_adapter.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/processors/request_processor.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;
using base::gateway::TypeNameOf;
using core::gateway::QelCoreGatewayInternalMessage;

// The core's request step (1) and its slips, with every other id free for the fakes below.
class RequestOnlyMessageManager : public core::CoreMessageManager {
    void _RegisterProcessors() override {
        GetRouter()->AddPath(core::processor_id::kRequest, std::make_shared<core::processors::RequestProcessor>());
    }
};

class CoreRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_shared<RequestOnlyMessageManager>();
        coreCommunicator = std::make_shared<core::CoreCommunicator>();
        coreCommunicator->SetCoreMessageManager(manager);
        manager->Init(nullptr, nullptr, coreCommunicator, nullptr, serviceProvider, {});
        gateway = std::make_shared<core::gateway::QelCoreGateway>();
        gateway->SetCoreMessageManager(manager);
    }

    // The four sides, added in the daemon's order: bus, public gRPC, web, internal gRPC.
    void AddAdapters(std::initializer_list<base::gateway::TypeName> bus,
                     std::initializer_list<base::gateway::TypeName> publicGrpc,
                     std::initializer_list<base::gateway::TypeName> web,
                     std::initializer_list<base::gateway::TypeName> internal) {
        busAdapter = std::make_shared<FakeAdapter>(gateway, 3, bus, journal);
        grpcAdapter = std::make_shared<FakeAdapter>(gateway, 0, publicGrpc, journal);
        webAdapter = std::make_shared<FakeAdapter>(gateway, 5, web, journal);
        internalAdapter = std::make_shared<FakeAdapter>(gateway, 1, internal, journal);
        gateway->AddAdapter(busAdapter);
        gateway->AddAdapter(grpcAdapter);
        gateway->AddAdapter(webAdapter);
        gateway->AddAdapter(internalAdapter);
    }

    void AddProcessor(uint16_t id, FakeCoreProcessor::Action action = nullptr) {
        manager->GetRouter()->AddPath(id, std::make_shared<FakeCoreProcessor>(id, journal, std::move(action)));
    }

    // One message-management round, as the core's timer runs it.
    void Round() {
        manager->RunFifo();
        gateway->RunFifo();
    }

    std::vector<std::string> Who() const { return test::Who(*journal); }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<core::CoreServiceProvider> serviceProvider = std::make_shared<core::CoreServiceProvider>();
    std::shared_ptr<core::CoreMessageManager> manager;
    std::shared_ptr<core::CoreCommunicator> coreCommunicator;
    std::shared_ptr<core::gateway::QelCoreGateway> gateway;
    std::shared_ptr<FakeAdapter> busAdapter, grpcAdapter, webAdapter, internalAdapter;
};

TEST_F(CoreRoutingTest, TimerEventRunsItsSlipInOrderOnceEach) {
    AddProcessor(19);
    AddProcessor(81);
    AddProcessor(64);
    AddProcessor(16);  // not on the slip
    AddAdapters({}, {}, {TypeNameOf<msg::TimerEventMessage>()}, {});

    coreCommunicator->Send(std::make_shared<msg::TimerEventMessage>());
    Round();

    EXPECT_EQ(Who(), (std::vector<std::string>{"processor 64", "processor 19", "processor 81", "adapter 5"}));
    EXPECT_FALSE(manager->HasOutgoingMessages());
}

TEST_F(CoreRoutingTest, MessagePostedDuringARoundIsRoutedInThatRoundAfterTheWaitingOnes) {
    // Processor 19 answers the timer event by posting a ResetCache, whose own slip is 19 again.
    AddProcessor(64);
    AddProcessor(81);
    AddProcessor(19, [this](QelCoreGatewayInternalMessage& envelope) {
        if (envelope.message->GetTypeName() == TypeNameOf<msg::TimerEventMessage>()) {
            coreCommunicator->Send(std::make_shared<msg::ResetCache>());
        }
    });
    AddAdapters({}, {},
                {TypeNameOf<msg::TimerEventMessage>(), TypeNameOf<msg::ReloadClients>(), TypeNameOf<msg::ResetCache>()},
                {});

    coreCommunicator->Send(std::make_shared<msg::TimerEventMessage>());
    webAdapter->SendToCore(std::make_shared<msg::ReloadClients>());
    Round();

    ASSERT_EQ(Who(), (std::vector<std::string>{"processor 64", "processor 19", "processor 81", "processor 19",
                                               "adapter 5", "adapter 5", "adapter 5"}));
    EXPECT_EQ((*journal)[3].type, TypeNameOf<msg::ResetCache>());
    EXPECT_EQ((*journal)[4].type, TypeNameOf<msg::TimerEventMessage>());
    EXPECT_EQ((*journal)[5].type, TypeNameOf<msg::ReloadClients>());
    EXPECT_EQ((*journal)[6].type, TypeNameOf<msg::ResetCache>());

    journal->clear();
    Round();  // nothing was left for the next round
    EXPECT_TRUE(journal->empty());
}

TEST_F(CoreRoutingTest, RequestAnswerReachesOnlyTheAdapterItCameFromWithItsRequestId) {
    // The core's request step (1) marks the envelope; processor 16 replaces the request by its reply.
    AddProcessor(16, [](QelCoreGatewayInternalMessage& envelope) {
        envelope.message = std::make_shared<msg::MfdStatusUpdateReply>();
    });
    const auto reply = TypeNameOf<msg::MfdStatusUpdateReply>();
    AddAdapters({reply}, {reply}, {reply}, {reply});

    auto request = std::make_shared<msg::MfdStatusUpdateRequest>();
    request->requestId = "17";
    webAdapter->SendToCore(request);
    auto fromCore = std::make_shared<msg::MfdStatusUpdateRequest>();
    fromCore->requestId = "core";
    coreCommunicator->Send(fromCore);  // origin 0: the public gRPC adapter's id
    Round();

    ASSERT_EQ(Who(), (std::vector<std::string>{"processor 16", "processor 16", "adapter 5", "adapter 0"}));
    EXPECT_EQ((*journal)[2].type, reply);
    EXPECT_EQ((*journal)[2].requestId, "17");
    EXPECT_EQ((*journal)[3].requestId, "core");
    EXPECT_EQ(webAdapter->GetLastRequestId(), "17");
}

TEST_F(CoreRoutingTest, MessagesAreOfferedToTheAdaptersInBusGrpcWebInternalOrder) {
    const auto status = TypeNameOf<msg::MfdStatusUpdateMessage>();
    const auto reload = TypeNameOf<msg::ReloadClients>();
    AddAdapters({reload}, {status, reload}, {status, reload}, {status});
    AddProcessor(17);

    busAdapter->SendToCore(std::make_shared<msg::MfdStatusUpdateMessage>());
    internalAdapter->SendToCore(std::make_shared<msg::ReloadClients>());
    coreCommunicator->Send(std::make_shared<msg::RequestN2kSync>());  // accepted by nobody: ends here
    Round();

    EXPECT_EQ(Who(), (std::vector<std::string>{"processor 17", "adapter 0", "adapter 5", "adapter 1", "adapter 3",
                                               "adapter 0", "adapter 5"}));
}

TEST_F(CoreRoutingTest, LogsMissingSlipsPathsAndProcessors) {
    LogCapture log;
    AddProcessor(64);
    manager->GetRouter()->AddSlip(TypeNameOf<msg::ReloadClients>(), {200, 64});
    auto internal = std::make_shared<core::api::gateway::QelInternalApiAdapter>(gateway);
    internal->Init({});
    gateway->AddAdapter(internal);

    coreCommunicator->Send(std::make_shared<msg::ReloadClients>());
    coreCommunicator->Send(std::make_shared<msg::SoftSwitchDetailsServiceAvailableInfo>());
    coreCommunicator->Send(std::make_shared<msg::GraphicsReloadedMessage>());  // slip 96, accepted by internal
    Round();

    EXPECT_EQ(log.Count("Can't find path for:200", "ERROR"), 1U);
    EXPECT_EQ(log.Count("Can't find path for:96", "ERROR"), 1U);
    EXPECT_EQ(log.Count("Executing path: fake processor 64", "DEBUG"), 1U);
    EXPECT_EQ(log.Count("No router slip found! (not an error)", "DEBUG"), 1U);
    EXPECT_EQ(log.Count("No message processor found!" + std::string(TypeNameOf<msg::GraphicsReloadedMessage>()),
                        "ERROR"),
              1U);
    EXPECT_EQ(log.Count("Outgoing queue size:", "DEBUG"), 3U);

    log.Clear();
    EXPECT_EQ(manager->GetNextOutgoingMessage(), nullptr);
    EXPECT_TRUE(log.Contains("Outgoing queue size:0", "DEBUG"));
}

TEST_F(CoreRoutingTest, ThrowingProcessorsCostOnlyTheirMessage) {
    LogCapture log;
    AddProcessor(64, [](QelCoreGatewayInternalMessage& envelope) {
        if (envelope.message->requestId == "bad") {
            throw std::runtime_error("broken");
        }
    });
    AddProcessor(19);
    AddProcessor(81);
    const auto timer = TypeNameOf<msg::TimerEventMessage>();
    AddAdapters({timer}, {}, {timer}, {});
    busAdapter->onReceive = [](base::gateway::messages::IQelCoreMessage& message) {
        if (message.requestId == "good") {
            throw std::logic_error("adapter broken");
        }
    };

    auto bad = std::make_shared<msg::TimerEventMessage>();
    bad->requestId = "bad";
    auto good = std::make_shared<msg::TimerEventMessage>();
    good->requestId = "good";
    coreCommunicator->Send(bad);
    coreCommunicator->Send(good);
    ASSERT_NO_THROW(Round());

    // The bad message stopped at 64 and went nowhere; the good one went all the way, and the bus
    // adapter's failure did not keep it from the web adapter.
    EXPECT_EQ(Who(), (std::vector<std::string>{"processor 64", "processor 64", "processor 19", "processor 81",
                                               "adapter 3", "adapter 5"}));
    EXPECT_EQ(log.Count("Core processor \"fake processor 64\" failed, message dropped: broken", "ERROR"), 1U);
    EXPECT_EQ(log.Count("adapter broken", "ERROR"), 1U);
}

TEST_F(CoreRoutingTest, SendToCoreWithoutGatewayOrManagerDropsQuietly) {
    auto orphan = std::make_shared<FakeAdapter>(std::weak_ptr<core::gateway::IQelCoreGateway>(), 5,
                                                std::initializer_list<base::gateway::TypeName>{}, journal);
    auto message = std::make_shared<msg::ReloadClients>();
    message->requestId = "9";
    orphan->SendToCore(message);
    EXPECT_EQ(orphan->GetLastRequestId(), "9");

    core::CoreCommunicator unwired;
    unwired.Send(std::make_shared<msg::ReloadClients>());
    gateway->ReceiveFromAdapter(nullptr, orphan);
    manager->RunFifo();
    EXPECT_FALSE(manager->HasOutgoingMessages());
}

}  // namespace
}  // namespace qel::test
