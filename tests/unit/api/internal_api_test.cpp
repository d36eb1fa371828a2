// The internal API's parts below the wire: the supervisor's client record, the ten commands and the
// gateway messages they post, the log-level switch, the stream processor that hands the bus's
// answers to the end point, and the internal adapter's registration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <easylogging++.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/messages.h"
#include "base/logger_configurator.h"
#include "core/api/call_failure_status.h"
#include "core/api/grpc/internal/call_cmd/reload_clients.h"
#include "core/api/grpc/internal/call_cmd/reload_graphics_package.h"
#include "core/api/grpc/internal/call_cmd/reload_mdns.h"
#include "core/api/grpc/internal/call_cmd/request_bootloader_information.h"
#include "core/api/grpc/internal/call_cmd/request_netlist_setup.h"
#include "core/api/grpc/internal/call_cmd/request_set_netlist_complete.h"
#include "core/api/grpc/internal/call_cmd/request_set_properties_data.h"
#include "core/api/grpc/internal/call_cmd/request_set_signal_data.h"
#include "core/api/grpc/internal/call_cmd/request_set_unit_id.h"
#include "core/api/grpc/internal/call_cmd/set_qel_log_level.h"
#include "core/api/grpc/internal/gateway/processors/generic_stream_processor.h"
#include "core/api/grpc/internal/internal_api_client.h"
#include "core/api/grpc/internal/internal_api_endpoint.h"
#include "core/api/gateway/qel_internal_api_adapter.h"
#include "support/fake_call_data.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace qel::test {
namespace {

namespace api = core::api;
namespace cmd = core::api::call_cmd;
namespace internal = protocol::qel::api::internal;
namespace msg = base::gateway::messages;
using base::gateway::TypeNameOf;
using google::protobuf::Empty;
using namespace std::chrono_literals;

google::protobuf::Any WrappedAck(uint32_t packageNumber) {
    internal::NetListAcknowledgment ack;
    ack.set_packagenumberid(packageNumber);
    internal::MessageWrapper wrapper;
    wrapper.set_messagetype(internal::NET_LIST_ACKNOWLEDGMENT);
    wrapper.mutable_message()->PackFrom(ack);
    google::protobuf::Any any;
    any.PackFrom(wrapper);
    return any;
}

uint32_t PackageNumberOf(const google::protobuf::Any& any) {
    internal::MessageWrapper wrapper;
    internal::NetListAcknowledgment ack;
    EXPECT_TRUE(any.UnpackTo(&wrapper));
    EXPECT_TRUE(wrapper.message().UnpackTo(&ack));
    return ack.packagenumberid();
}

// ---------------------------------------------------------------------------------------------
// Client record

class InternalApiClientTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSystemTime> _time = std::make_shared<FakeSystemTime>();
    api::InternalApiClient _client{_time, "ipv6:[::1]:40000"};
};

TEST_F(InternalApiClientTest, MessagesWaitWithoutAStreamAndGoOutOldestFirst) {
    LogCapture logs;
    _client.QueueMessage(WrappedAck(1));
    _client.QueueMessage(WrappedAck(2));

    auto stream = std::make_shared<FakeCallData>("42");
    _client.SetNotificationStream(stream);
    _client.QueueMessage(WrappedAck(3));
    EXPECT_EQ(stream->wakeUps, 1);

    std::vector<uint32_t> order;
    while (!_client.IsQueueEmpty()) {
        order.push_back(PackageNumberOf(_client.GetQueueFrontAndPop()));
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(logs.Lines().empty()) << "queueing and taking log nothing";
}

TEST_F(InternalApiClientTest, AnyPayloadIsQueuedUnfiltered) {
    // No subscription is ever made on the internal side, and nothing is filtered.
    _client.QueueMessage(google::protobuf::Any());
    internal::MessageWrapper bootloader;
    bootloader.mutable_message()->PackFrom(internal::BootloadingReply());
    google::protobuf::Any packed;
    packed.PackFrom(bootloader);
    _client.QueueMessage(packed);
    EXPECT_EQ(_client.GetQueueFrontAndPop().type_url(), "");
    EXPECT_TRUE(_client.GetQueueFrontAndPop().Is<internal::MessageWrapper>());
    EXPECT_TRUE(_client.IsQueueEmpty());
}

TEST_F(InternalApiClientTest, NewStreamEndsThePreviousAndAnOldStreamsEndLeavesTheNewOne) {
    auto first = std::make_shared<FakeCallData>("42");
    auto second = std::make_shared<FakeCallData>("43");
    _client.SetNotificationStream(first);
    _client.SetNotificationStream(second);
    ASSERT_EQ(first->finishes.size(), 1u);
    EXPECT_EQ(first->finishes[0].error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(first->finishes[0].error_message(), "Stream was cancelled because another stream was opened.");
    EXPECT_TRUE(second->finishes.empty());

    _client.NotificationStreamFinished(first);
    _client.QueueMessage(WrappedAck(1));
    EXPECT_EQ(second->wakeUps, 1) << "the replaced stream's end must not detach the new one";
    EXPECT_EQ(first->wakeUps, 0);

    _client.NotificationStreamFinished(second);
    _client.QueueMessage(WrappedAck(2));
    EXPECT_EQ(second->wakeUps, 1);
}

TEST_F(InternalApiClientTest, KeepAliveCheckNeverQueuesNorEndsTheStream) {
    auto stream = std::make_shared<FakeCallData>("42");
    _client.SetNotificationStream(stream);
    for (int second = 0; second < 60; ++second) {
        _time->Advance(1s);
        _client.CheckKeepAlive();
    }
    EXPECT_TRUE(_client.IsQueueEmpty());
    EXPECT_TRUE(stream->finishes.empty());
    EXPECT_EQ(stream->wakeUps, 0);
}

TEST_F(InternalApiClientTest, HundredRequestsPerSecondAreAllowed) {
    for (int i = 1; i <= 100; ++i) {
        EXPECT_TRUE(_client.IsRequestAllowed()) << "request " << i;
    }
    EXPECT_FALSE(_client.IsRequestAllowed());
    _time->Advance(2s);
    EXPECT_TRUE(_client.IsRequestAllowed());
}

// ---------------------------------------------------------------------------------------------
// Commands

class InternalCommandsTest : public ::testing::Test {
protected:
    template <typename TCommand, typename TRequest, typename TResponse>
    cmd::Result Run(const TRequest& request, TResponse& response,
                    std::shared_ptr<core::gateway::IQelCoreApiAdapter> adapter) {
        TCommand command({}, adapter);
        api::InternalApiClient client(std::make_shared<FakeSystemTime>(), "peer");
        return command.DoProcess(nullptr, &client, request, response);
    }

    std::shared_ptr<FakeCoreApiAdapter> _adapter =
        std::make_shared<FakeCoreApiAdapter>(core::gateway::kInternalGrpcAdapterId);
};

TEST_F(InternalCommandsTest, EachCommandPostsItsMessageAndEndsOrStaysOpen) {
    struct Case {
        const char* name;
        std::function<cmd::Result(std::shared_ptr<core::gateway::IQelCoreApiAdapter>)> run;
        base::gateway::TypeName posted;
        bool finish;
        const char* logLine;
        const char* level;
        // Checks the posted message's content.
        std::function<void(const msg::IQelCoreMessage&)> check;
    };
    internal::Unit unit;
    unit.set_productcode(4000);
    unit.set_serialnumber(123456);
    unit.set_unitid(17);
    unit.set_ismaster(true);
    internal::NetListSetup setup;
    setup.set_destination(0x21);
    setup.set_crc32checksumtotaltransferbyte4(0xAB);
    internal::NetListPropertiesData properties;
    properties.set_destination(0x22);
    properties.add_componentpropertyvalues(7);
    properties.add_componentpropertyvalues(300);  // not a byte, passed on unchecked
    internal::NetListSignalData signal;
    signal.set_destination(0x23);
    signal.add_components(1);
    internal::NetListComplete complete;
    complete.set_destination(0x24);
    complete.set_transferdirection(1);
    const auto equals = [](const google::protobuf::Message& expected) {
        return [&expected](const google::protobuf::Message& actual) {
            EXPECT_EQ(actual.SerializeAsString(), expected.SerializeAsString()) << actual.ShortDebugString();
        };
    };
    const auto ignore = [](const msg::IQelCoreMessage&) {};
    const Case cases[] = {
        {"SetUnitId",
         [&](auto adapter) {
             Empty reply;
             return Run<cmd::RequestSetUnitId>(unit, reply, adapter);
         },
         TypeNameOf<msg::SetUnitId>(), true, "Request set unit id", "DEBUG",
         [&](const msg::IQelCoreMessage& m) { equals(unit)(dynamic_cast<const msg::SetUnitId&>(m).unit); }},
        {"SetNetListSetup",
         [&](auto adapter) {
             internal::MessageWrapper reply;
             return Run<cmd::RequestNetlistSetup>(setup, reply, adapter);
         },
         TypeNameOf<msg::NetListSetup>(), false, "Request netlist setup!", "DEBUG",
         [&](const msg::IQelCoreMessage& m) {
             equals(setup)(dynamic_cast<const msg::NetListSetup&>(m).netListSetup);
         }},
        {"SetNetListPropertiesData",
         [&](auto adapter) {
             internal::MessageWrapper reply;
             return Run<cmd::RequestSetPropertiesData>(properties, reply, adapter);
         },
         TypeNameOf<msg::NetListPropertiesData>(), false, "Request netlist properties data", "DEBUG",
         [&](const msg::IQelCoreMessage& m) {
             equals(properties)(dynamic_cast<const msg::NetListPropertiesData&>(m).netListPropertiesData);
         }},
        {"SetNetListSignalData",
         [&](auto adapter) {
             internal::MessageWrapper reply;
             return Run<cmd::RequestNetlistSignalData>(signal, reply, adapter);
         },
         TypeNameOf<msg::NetListSignalData>(), false, "Request netlist signal data", "DEBUG",
         [&](const msg::IQelCoreMessage& m) {
             equals(signal)(dynamic_cast<const msg::NetListSignalData&>(m).netListSignalData);
         }},
        {"SetNetListComplete",
         [&](auto adapter) {
             internal::MessageWrapper reply;
             return Run<cmd::RequestSetNetListComplete>(complete, reply, adapter);
         },
         TypeNameOf<msg::NetListComplete>(), false, "Request netlist Complete", "DEBUG",
         [&](const msg::IQelCoreMessage& m) {
             equals(complete)(dynamic_cast<const msg::NetListComplete&>(m).netListComplete);
         }},
        {"ControlReloadMdnsCommand",
         [&](auto adapter) {
             Empty reply;
             return Run<cmd::ReloadMdns>(Empty(), reply, adapter);
         },
         TypeNameOf<msg::ReloadMdns>(), true, "API CALL: reload mdns", "INFO", ignore},
        {"ControlForceReloadAllClientsCommand",
         [&](auto adapter) {
             Empty reply;
             return Run<cmd::ReloadClients>(Empty(), reply, adapter);
         },
         TypeNameOf<msg::ReloadClients>(), true, "API CALL: Reload clients", "INFO", ignore},
        {"ControlReloadGraphicsPackageCommand",
         [&](auto adapter) {
             Empty reply;
             return Run<cmd::ReloadGraphicsPackage>(Empty(), reply, adapter);
         },
         TypeNameOf<msg::GraphicsReloadedMessage>(), true, "API CALL: Graphics Reloaded", "INFO", ignore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        _adapter->posted.clear();
        const cmd::Result result = c.run(_adapter);
        EXPECT_EQ(result.finish, c.finish);
        EXPECT_TRUE(result.status.ok());
        ASSERT_EQ(_adapter->posted.size(), 1u);
        EXPECT_EQ(_adapter->posted[0]->GetTypeName(), c.posted);
        EXPECT_EQ(_adapter->posted[0]->requestId, "");
        c.check(*_adapter->posted[0]);
        EXPECT_EQ(logs.Count(c.logLine, c.level), 1u);

        // Without the adapter (shutting down) nothing is posted, but the call goes on the same way.
        logs.Clear();
        const cmd::Result alone = c.run(nullptr);
        EXPECT_EQ(alone.finish, c.finish);
        EXPECT_TRUE(alone.status.ok());
        EXPECT_EQ(logs.Count(c.logLine, c.level), 1u);
    }
}

TEST_F(InternalCommandsTest, BootloaderRequestTakesTheLowByteOfTheAddressAndKeepsTheStreamOpen) {
    struct Case {
        uint32_t sourceAddress;
        uint8_t busAddress;
    };
    LogCapture logs;
    for (const Case& c : {Case{255, 255}, Case{0, 0}, Case{300, 44}, Case{0x21, 0x21}}) {
        SCOPED_TRACE(c.sourceAddress);
        _adapter->posted.clear();
        internal::Request request;
        request.set_sourceaddress(c.sourceAddress);
        internal::MessageWrapper reply;
        const cmd::Result result = Run<cmd::RequestBootloaderInformation>(request, reply, _adapter);
        EXPECT_FALSE(result.finish);
        EXPECT_TRUE(result.status.ok());
        EXPECT_EQ(reply.SerializeAsString(), "") << "the stream's first message stays all-default";
        const auto posted = _adapter->PostedOf<msg::RequestBootloaderInformation>();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0]->address, c.busAddress);
    }
    EXPECT_TRUE(logs.Lines().empty()) << "the bootloader request writes no log line";
}

// The "default" logger's debug and trace switches, restored after each test.
class LogLevelTest : public ::testing::Test {
protected:
    static bool Enabled(el::Level level) {
        return el::Loggers::getLogger(core::LoggerConfigurator::kDefaultLoggerId)->typedConfigurations()->enabled(level);
    }

    void SetUp() override {
        _debug = Enabled(el::Level::Debug);
        _trace = Enabled(el::Level::Trace);
    }

    void TearDown() override {
        core::LoggerConfigurator restore;
        restore.SetLevelEnabled(el::Level::Debug, _debug);
        restore.SetLevelEnabled(el::Level::Trace, _trace);
        restore.ApplyConfiguration();
    }

    bool _debug = false;
    bool _trace = false;
};

TEST_F(LogLevelTest, LevelOneTracesLevelTwoAlsoDebugsAnythingElseNeither) {
    struct Case {
        int level;
        bool debug;
        bool trace;
    };
    const Case cases[] = {{1, false, true}, {2, true, true}, {0, false, false}, {2, true, true}, {7, false, false}};
    std::shared_ptr<FakeCoreApiAdapter> adapter = std::make_shared<FakeCoreApiAdapter>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        internal::LogLevel request;
        request.set_logleveltype(static_cast<internal::LogLevelType>(c.level));
        Empty reply;
        cmd::SetQelLogLevel command({}, adapter);
        api::InternalApiClient client(std::make_shared<FakeSystemTime>(), "peer");
        const cmd::Result result = command.DoProcess(nullptr, &client, request, reply);
        EXPECT_TRUE(result.finish);
        EXPECT_TRUE(result.status.ok());
        EXPECT_EQ(Enabled(el::Level::Debug), c.debug);
        EXPECT_EQ(Enabled(el::Level::Trace), c.trace);
        EXPECT_TRUE(Enabled(el::Level::Info)) << "other levels are left alone";
    }
    EXPECT_TRUE(adapter->posted.empty());
}

TEST_F(LogLevelTest, TheCallIsLoggedWithItsLevelNumber) {
    LogCapture logs;
    internal::LogLevel request;
    request.set_logleveltype(internal::LOG_LEVEL_TWO);
    Empty reply;
    cmd::SetQelLogLevel command({}, {});
    api::InternalApiClient client(std::make_shared<FakeSystemTime>(), "peer");
    command.DoProcess(nullptr, &client, request, reply);
    EXPECT_EQ(logs.Count("API CALL: SET LOG LEVEL2", "INFO"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Stream processor, adapter and end point (not serving)

class InternalGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        _endPoint = std::make_shared<api::InternalApiEndPoint>(base::uv::Loop::Create());
        _endPoint->SetTimeProvider(_time);
        _client = _endPoint->GetApiClient("ipv6:[::1]:40000").lock();
        _adapter->Init(_endPoint);
    }

    std::vector<internal::MessageWrapper> Queued() {
        std::vector<internal::MessageWrapper> result;
        while (!_client->IsQueueEmpty()) {
            internal::MessageWrapper wrapper;
            EXPECT_TRUE(_client->GetQueueFrontAndPop().UnpackTo(&wrapper));
            result.push_back(wrapper);
        }
        return result;
    }

    std::shared_ptr<FakeSystemTime> _time = std::make_shared<FakeSystemTime>();
    std::shared_ptr<api::InternalApiEndPoint> _endPoint;
    std::shared_ptr<api::IApiClient> _client;
    std::shared_ptr<api::gateway::QelInternalApiAdapter> _adapter =
        std::make_shared<api::gateway::QelInternalApiAdapter>(std::weak_ptr<core::gateway::IQelCoreGateway>());
};

TEST_F(InternalGatewayTest, AnswersOfTheBusAreWrappedAndQueuedOnEveryClient) {
    LogCapture logs;
    auto second = _endPoint->GetApiClient("ipv4:127.0.0.1:40001").lock();

    auto reply = std::make_shared<msg::BootloaderReply>();
    reply->bootloadingReply.set_sourceaddress(0x21);
    reply->bootloadingReply.mutable_globalinformation()->set_primarybootloaderversionmajor(3);
    auto ack = std::make_shared<msg::NetListAck>();
    ack->netListAcknowledgment.set_packagenumberid(9);
    ack->netListAcknowledgment.add_errors(4);
    _adapter->Receive(reply);
    _adapter->Receive(ack);

    const auto queued = Queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].messagetype(), internal::BOOTLOADER);
    EXPECT_EQ(queued[0].message().type_url(), "type.googleapis.com/protocol.qel.api.internal.BootloadingReply");
    internal::BootloadingReply gotReply;
    ASSERT_TRUE(queued[0].message().UnpackTo(&gotReply));
    EXPECT_EQ(gotReply.SerializeAsString(), reply->bootloadingReply.SerializeAsString());
    EXPECT_EQ(queued[1].messagetype(), internal::NET_LIST_ACKNOWLEDGMENT);
    internal::NetListAcknowledgment gotAck;
    ASSERT_TRUE(queued[1].message().UnpackTo(&gotAck));
    EXPECT_EQ(gotAck.SerializeAsString(), ack->netListAcknowledgment.SerializeAsString());
    for (const auto& wrapper : queued) {
        EXPECT_EQ(wrapper.version(), 0u);
        EXPECT_EQ(wrapper.sender(), 0u);
        EXPECT_EQ(wrapper.receiver(), 0u);
    }
    EXPECT_FALSE(second->IsQueueEmpty()) << "every client gets every answer";

    EXPECT_EQ(logs.Count("QEL Internal sending bootloader information", "INFO"), 1u);
    EXPECT_EQ(logs.Count("QEL Internal sending netListAck", "DEBUG"), 1u);
    EXPECT_EQ(logs.Count("Send bootloader bootloaderReply here", "DEBUG"), 2u);
    EXPECT_EQ(logs.Count("number of Api clients 2", "DEBUG"), 2u);
}

TEST_F(InternalGatewayTest, AdapterAcceptsItsThreeTypesAndDropsGraphicsReloaded) {
    LogCapture logs;
    EXPECT_EQ(_adapter->GetMessageTypes(),
              (base::gateway::TypeNameSet{TypeNameOf<msg::BootloaderReply>(), TypeNameOf<msg::NetListAck>(),
                                          TypeNameOf<msg::GraphicsReloadedMessage>()}));
    _adapter->Receive(std::make_shared<msg::GraphicsReloadedMessage>());
    EXPECT_TRUE(logs.Contains("No message processor found!", "ERROR"));
    EXPECT_TRUE(_client->IsQueueEmpty());
}

TEST_F(InternalGatewayTest, ProcessorDropsOtherTypesAndAnswersWhenTheEndPointIsGone) {
    LogCapture logs;
    api::gateway::GenericStreamProcessor processor(_endPoint);
    processor.Execute(std::make_shared<msg::ReloadMdns>());
    EXPECT_TRUE(_client->IsQueueEmpty());
    EXPECT_TRUE(logs.Contains("Message is not supported", "INFO"));

    api::gateway::GenericStreamProcessor orphan{std::weak_ptr<api::IApiEndPoint>()};
    orphan.Execute(std::make_shared<msg::NetListAck>());
    EXPECT_FALSE(logs.Contains("Send bootloader bootloaderReply here"));
}

TEST_F(InternalGatewayTest, EndPointWithoutClientsDropsAndLogsNoAutoRelease) {
    LogCapture logs;
    auto alone = std::make_shared<api::InternalApiEndPoint>(base::uv::Loop::Create());
    alone->Send(WrappedAck(1));
    EXPECT_EQ(logs.Count("number of Api clients 0", "DEBUG"), 1u);
    alone->AddAutoRelease("peer:7", 7);
    EXPECT_EQ(logs.Count("Not implemented", "ERROR"), 1u);

    alone->CreateConfiguration(std::make_shared<FakeCoreApiAdapter>(), {}, nullptr);
    auto configuration = alone->GetConfiguration();
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(configuration->GetClients().empty());
    EXPECT_FALSE(configuration->IsChecksumMismatch());
    EXPECT_TRUE(std::dynamic_pointer_cast<api::InternalApiClient>(alone->GetApiClient("p").lock()));
}

// A listening socket of the test's own on a loopback address (IPv4 or IPv6), or -1.
int ListenOn(int family, uint16_t port) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        const int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (bound != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(InternalApiEndPointStartTest, APortTakenOnLocalhostLeavesTheEndPointNotServing) {
    // The port is taken on every loopback address "localhost" names: 127.0.0.1, and [::1] where the
    // machine has it. A port free on one and held by some other program on the other is passed over.
    const bool withIpv6 = Ipv6LoopbackAvailable();
    int ipv4 = -1;
    int ipv6 = -1;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && (ipv4 < 0 || (withIpv6 && ipv6 < 0)); ++attempt) {
        if (ipv4 >= 0) {
            close(ipv4);
        }
        ipv4 = ListenOn(AF_INET, 0);
        ASSERT_GE(ipv4, 0);
        port = PortOf(ipv4);
        ipv6 = withIpv6 ? ListenOn(AF_INET6, port) : -1;
    }
    ASSERT_TRUE(!withIpv6 || ipv6 >= 0) << "no port free on both 127.0.0.1 and [::1]";
    LogCapture logs;
    auto loop = base::uv::Loop::Create();
    auto endPoint = std::make_shared<api::InternalApiEndPoint>(loop);
    endPoint->CreateConfiguration(std::make_shared<FakeCoreApiAdapter>(), {}, nullptr);
    endPoint->Start(port);
    EXPECT_FALSE(endPoint->IsRunning());
    EXPECT_EQ(endPoint->GetPort(), 0);
    EXPECT_EQ(endPoint->ActiveCallCount(), 0u);
    EXPECT_TRUE(logs.Contains("Internal api failed to start at localhost:" + std::to_string(port), "ERROR"));
    EXPECT_FALSE(logs.Contains("Starting internal api"));
    endPoint->Stop();
    endPoint.reset();
    loop->CloseAll();
    close(ipv4);
    if (ipv6 >= 0) {
        close(ipv6);
    }
}

}  // namespace
}  // namespace qel::test
