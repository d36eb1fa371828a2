#include "core/api/grpc/internal/internal_api_endpoint.h"

#include <easylogging++.h>

#include <cstdio>

#include "core/api/api_configuration.h"
#include "core/api/base_call_data.h"
#include "core/api/base_call_data_stream.h"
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
#include "core/api/grpc/internal/internal_api_client.h"
#include "core/api/grpc/internal/internal_api_service.h"

namespace qel::core::api {

namespace internal = protocol::qel::api::internal;
using google::protobuf::Empty;

namespace {

template <typename TCommand, typename TRequest>
using StreamRecord = CallDataStream<TCommand, TRequest, internal::MessageWrapper>;
template <typename TCommand, typename TRequest>
using UnaryRecord = CallDataRequestReply<TCommand, TRequest, Empty>;
constexpr bool kIsStream = true;

}  // namespace

InternalApiEndPoint::InternalApiEndPoint(std::shared_ptr<base::uv::Loop> loop) : IApiEndPoint(std::move(loop)) {
    _serverName = "Internal api";
}

InternalApiEndPoint::~InternalApiEndPoint() = default;

void InternalApiEndPoint::CreateConfiguration(std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter,
                                              std::weak_ptr<IZeroConfHandler> zeroConf,
                                              std::shared_ptr<base::IJsonReader> reader) {
    _adapter = std::move(adapter);
    _zeroConf = std::move(zeroConf);
    _configuration = std::make_shared<ApiConfiguration>(std::move(reader));
}

void InternalApiEndPoint::Start(uint16_t port) {
    _port = port;
    _Start();
}

template <typename TRecord, typename TMethod, typename... TExtra>
void InternalApiEndPoint::_AddFirstRecord(TMethod requestMethod, TExtra... extra) {
    std::shared_ptr<InternalApiService> service = _service;
    AddCallData(std::make_shared<TRecord>(
        _callDataConfiguration, weak_from_this(), _adapter, _completionQueue.get(),
        // `io` is the method's responder (unary) or writer (stream).
        [service, requestMethod](grpc::ServerContext* context, auto* request, auto* io, grpc::CompletionQueue* queue,
                                 grpc::ServerCompletionQueue* notifyQueue, void* tag) {
            (service.get()->*requestMethod)(context, request, io, queue, notifyQueue, tag);
        },
        extra...));
}

void InternalApiEndPoint::_Start() {
    char port[8];
    std::snprintf(port, sizeof(port), "%d", static_cast<int>(_port));
    const std::string address = std::string("localhost:") + port;

    grpc::ServerBuilder builder;
    _ApplyServerLimits(builder, "qel-internal-api");
    _service = std::make_shared<InternalApiService>();
    _service->SetEndPoint(weak_from_this());
    builder.RegisterService(_service.get());
    _completionQueue = builder.AddCompletionQueue();
    if (!_BuildGatedServer(builder, "localhost", _port, ApiGate::Limits{kMaxConnections, 0}, "internal-gate")) {
        // Without a server no call can ever arrive: serve nothing rather than wait on a dead queue.
        LOG(ERROR) << "Internal api failed to start at " << address;
        _server.reset();
        _completionQueue->Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (_completionQueue->Next(&tag, &ok)) {
        }
        _completionQueue.reset();
        _port = 0;
        return;
    }
    _running = true;
    LOG(INFO) << "Starting internal api on port gRPC at localhost:" << _port;

    _callDataConfiguration = std::make_shared<CallDataConfiguration>(CallDataConfiguration{false, false});
    using Service = internal::QelInternalApi::AsyncService;
    _AddFirstRecord<StreamRecord<call_cmd::RequestBootloaderInformation, internal::Request>>(
        &Service::RequestGetBootloaderInformation, kIsStream);
    _AddFirstRecord<StreamRecord<call_cmd::RequestNetlistSetup, internal::NetListSetup>>(
        &Service::RequestSetNetListSetup, kIsStream);
    _AddFirstRecord<StreamRecord<call_cmd::RequestNetlistSignalData, internal::NetListSignalData>>(
        &Service::RequestSetNetListSignalData, kIsStream);
    _AddFirstRecord<StreamRecord<call_cmd::RequestSetPropertiesData, internal::NetListPropertiesData>>(
        &Service::RequestSetNetListPropertiesData, kIsStream);
    _AddFirstRecord<StreamRecord<call_cmd::RequestSetNetListComplete, internal::NetListComplete>>(
        &Service::RequestSetNetListComplete, kIsStream);
    _AddFirstRecord<UnaryRecord<call_cmd::RequestSetUnitId, internal::Unit>>(&Service::RequestSetUnitId);
    _AddFirstRecord<UnaryRecord<call_cmd::ReloadMdns, Empty>>(&Service::RequestControlReloadMdnsCommand);
    _AddFirstRecord<UnaryRecord<call_cmd::ReloadClients, Empty>>(&Service::RequestControlForceReloadAllClientsCommand);
    _AddFirstRecord<UnaryRecord<call_cmd::ReloadGraphicsPackage, Empty>>(
        &Service::RequestControlReloadGraphicsPackageCommand);
    _AddFirstRecord<UnaryRecord<call_cmd::SetQelLogLevel, internal::LogLevel>>(&Service::RequestSetQelLogLevel);

    _StartPolling();
}

void InternalApiEndPoint::Stop() {
    if (_stopped) {
        return;
    }
    _stopped = true;
    _StopServing(true, false);
}

void InternalApiEndPoint::Send(const google::protobuf::Any& message) {
    for (auto& entry : _apiClients) {
        entry.second->QueueMessage(message);
    }
    LOG(DEBUG) << "number of Api clients " << _apiClients.size();
}

std::weak_ptr<IApiClient> InternalApiEndPoint::GetApiClient(const std::string& peer) {
    auto& client = _apiClients[peer];
    if (!client) {
        client = std::make_shared<InternalApiClient>(_time, peer, GetNotificationQueues());
    }
    return client;
}

std::shared_ptr<IApiConfiguration> InternalApiEndPoint::GetConfiguration() {
    return _configuration;
}

void InternalApiEndPoint::AddAutoRelease(const std::string&, unsigned int) {
    LOG(ERROR) << "Not implemented";
}

}  // namespace qel::core::api
