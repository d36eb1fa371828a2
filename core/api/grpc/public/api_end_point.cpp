#include "core/api/grpc/public/api_end_point.h"

#include <easylogging++.h>

#include <functional>
#include <utility>

#include "base/gateway/channel_configuration_request.h"
#include "base/gateway/mfd_control_message.h"
#include "core/api/api_configuration.h"
#include "core/api/base_call_data.h"
#include "core/api/base_call_data_stream.h"
#include "core/api/grpc/public/call_cmd/get_api_key.h"
#include "core/api/grpc/public/call_cmd/get_channel_dimmer.h"
#include "core/api/grpc/public/call_cmd/get_channel_momentary.h"
#include "core/api/grpc/public/call_cmd/get_channel_pulse.h"
#include "core/api/grpc/public/call_cmd/get_channel_signal_value.h"
#include "core/api/grpc/public/call_cmd/get_configuration.h"
#include "core/api/grpc/public/call_cmd/get_notification_stream.h"
#include "core/api/grpc/public/call_cmd/get_settings.h"
#include "core/api/grpc/public/call_cmd/set_alert_acknowledge.h"
#include "core/api/grpc/public/call_cmd/set_alert_enable_disable.h"
#include "core/api/grpc/public/call_cmd/set_channel_dimmer.h"
#include "core/api/grpc/public/call_cmd/set_channel_momentary.h"
#include "core/api/grpc/public/call_cmd/set_channel_pulse.h"
#include "core/api/grpc/public/call_cmd/set_keep_alive.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/izero_conf_handler.h"

namespace qel::core::api {

namespace v1 = protocol::qel::api::v1;
namespace msg = base::gateway::messages;

ApiEndPoint::ApiEndPoint(std::shared_ptr<base::uv::Loop> loop, std::string host)
    : IApiEndPoint(std::move(loop)), _host(std::move(host)) {
    _serverName = "gRPC API server";
}

ApiEndPoint::~ApiEndPoint() {
    if (_momentaryTimer) {
        _momentaryTimer->Close();
    }
}

void ApiEndPoint::CreateConfiguration(std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter,
                                      std::weak_ptr<IZeroConfHandler> zeroConf,
                                      std::shared_ptr<base::IJsonReader> reader) {
    _adapter = std::move(adapter);
    _zeroConf = std::move(zeroConf);
    _configuration = std::make_shared<ApiConfiguration>(std::move(reader));
}

void ApiEndPoint::Start(uint16_t port) {
    _port = port;
    if (auto zeroConf = _zeroConf.lock()) {
        zeroConf->AddConfigEntry({kZeroConfName, kZeroConfType, _port, {kZeroConfTxt}});
    }
    _Start();
}

void ApiEndPoint::_Start() {
    _recordsPerMethod = kRecordsPerMethod;
    _extraRecords = kExtraRecords;
    grpc::ServerBuilder builder;
    _ApplyServerLimits(builder, "qel-api");
    _service = std::make_shared<ApiService>();
    builder.RegisterService(_service.get());
    _completionQueue = builder.AddCompletionQueue();
    const uint16_t requested = _port;
    const bool built = _BuildGatedServer(builder, _host, _port,
                                         ApiGate::Limits{kMaxConnections, kMaxConnectionsPerAddress}, "api-gate",
                                         _strangerBudget);
    if (!built) {
        _port = 0;
    }
    LOG(INFO) << "Starting gRPC API server at localhost:" << _port;
    if (!built) {
        // Nothing can arrive on the queue; shut it down and drain it so that it can be destroyed.
        LOG(ERROR) << "gRPC API server could not start on " << _host << ":" << requested;
        _server.reset();
        _completionQueue->Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (_completionQueue->Next(&tag, &ok)) {
        }
        _completionQueue.reset();
        return;
    }
    _running = true;

    _checkedGates = std::make_shared<CallDataConfiguration>(CallDataConfiguration{true, true});
    _uncheckedGates = std::make_shared<CallDataConfiguration>(CallDataConfiguration{false, false});
    _CreateCallData();

    std::weak_ptr<IApiEndPoint> weakSelf = weak_from_this();
    _momentaryTimer = _loop->Resource<base::uv::Timer>();
    if (_momentaryTimer) {
        _momentaryTimer->OnTimer([weakSelf] {
            if (auto self = std::static_pointer_cast<ApiEndPoint>(weakSelf.lock())) {
                self->_MomentaryReleaseCheckEvent();
            }
        });
    }
    _StartPolling();
    _ReloadConfiguration();
}

template <typename TCommand, typename TRequest, typename TResponse, typename TRequestMethod>
void ApiEndPoint::_AddUnary(TRequestMethod method) {
    using namespace std::placeholders;
    using Record = CallDataRequestReply<TCommand, TRequest, TResponse>;
    AddCallData(std::make_shared<Record>(_checkedGates, weak_from_this(), _adapter, _completionQueue.get(),
                                         std::bind(method, _service, _1, _2, _3, _4, _5, _6)));
}

void ApiEndPoint::_CreateCallData() {
    using namespace call_cmd;
    using google::protobuf::Empty;
    _AddUnary<GetApiKey, v1::ApiKeyRequest, v1::ApiKeyComposition>(&ApiService::RequestGetApiKey);
    _AddUnary<call_cmd::GetConfiguration, v1::ApiKeyComposition, v1::ChannelConfigurationReply>(
        &ApiService::RequestGetConfiguration);
    _AddUnary<SetKeepAlive, v1::KeepAliveRequest, Empty>(&ApiService::RequestSetKeepAlive);
    _AddUnary<SetChannelPulse, v1::ChannelControlPulseRequest, Empty>(&ApiService::RequestSetChannelPulse);
    _AddUnary<SetChannelMomentary, v1::ChannelControlMomentaryRequest, Empty>(
        &ApiService::RequestSetChannelMomentary);
    _AddUnary<SetChannelDimmer, v1::ChannelControlDimmerRequest, Empty>(&ApiService::RequestSetChannelDimmer);
    _AddUnary<GetChannelDimmer, v1::ChannelStatusRequest, v1::ChannelStatusUpdateDimmer>(
        &ApiService::RequestGetChannelStatusDimmerValue);
    _AddUnary<GetChannelPulse, v1::ChannelStatusRequest, v1::ChannelStatusUpdatePulse>(
        &ApiService::RequestGetChannelStatusPulse);
    _AddUnary<GetChannelMomentary, v1::ChannelStatusRequest, v1::ChannelStatusUpdateMomentary>(
        &ApiService::RequestGetChannelStatusMomentary);
    _AddUnary<GetChannelSignalValue, v1::ChannelStatusRequest, v1::ChannelStatusUpdateSignalValue>(
        &ApiService::RequestGetChannelStatusSignalValue);
    _AddUnary<GetSettings, v1::ApiKeyComposition, v1::Settings>(&ApiService::RequestGetSettings);
    _AddUnary<SetAlertAcknowledge, v1::AlertAcknowledgeRequest, Empty>(&ApiService::RequestSetAlertAcknowledge);
    _AddUnary<SetAlertEnableDisable, v1::AlertEnableDisableRequest, Empty>(
        &ApiService::RequestSetAlertEnableDisable);

    using namespace std::placeholders;
    using StreamRecord = CallDataStream<GetNotificationStream, v1::ChannelSubscriptionRequest, v1::MessageWrapper>;
    AddCallData(std::make_shared<StreamRecord>(
        _uncheckedGates, weak_from_this(), _adapter, _completionQueue.get(),
        std::bind(&ApiService::RequestGetNotificationStream, _service, _1, _2, _3, _4, _5, _6), true));
}

void ApiEndPoint::Stop() {
    // Presses still held are released by the core's own momentary handling once the bus side stops.
    if (_momentaryTimer) {
        _momentaryTimer->Stop();
        _momentaryTimer->Close();
    }
    _StopServing(false, true);
}

void ApiEndPoint::Send(const google::protobuf::Any& message) {
    for (auto& entry : _apiClients) {
        entry.second->QueueMessage(message);
    }
    LOG(DEBUG) << "number of Api clients " << _apiClients.size();
}

std::shared_ptr<IApiConfiguration> ApiEndPoint::GetConfiguration() { return _configuration; }

void ApiEndPoint::_ReloadConfiguration() {
    if (_configuration) {
        _configuration->ReloadConfiguration();
    }
    // The core answers with the channel configuration, from which the channel types are filled again.
    if (_adapter) {
        _adapter->SendToCore(std::make_shared<msg::ChannelConfigurationRequest>());
    }
}

void ApiEndPoint::ResetCallDataAndConfiguration() {
    _CancelAllCallData([this] { _ReloadConfiguration(); });
}

void ApiEndPoint::AddAutoRelease(const std::string& pressId, unsigned int channelIdentifier) {
    LOG(TRACE) << "Momentary press with id:" << pressId << " with channel id: " << channelIdentifier
               << " to auto release queue";
    const auto now = _time->Now();
    for (auto& entry : _autoRelease) {
        if (entry->pressId == pressId) {
            // Still held: the repetition only postpones the release.
            entry->pressed = now;
            return;
        }
    }
    auto press = std::make_shared<msg::MfdControlMessage>();
    press->requestId = pressId;
    msg::MfdControlEntry entry;
    entry.kind = msg::kChannelKindMomentary;
    entry.channelId = static_cast<uint16_t>(channelIdentifier);
    entry.state = 1;
    press->entries.push_back(entry);
    if (_adapter) {
        _adapter->SendToCore(press);
    }
    _autoRelease.push_back(std::make_unique<AutoRelease>(AutoRelease{pressId, now}));
    if (_momentaryTimer) {
        _momentaryTimer->Stop();
        _momentaryTimer->Start(kMomentaryCheck, kMomentaryCheck);
    }
}

void ApiEndPoint::_MomentaryReleaseCheckEvent() {
    LOG(DEBUG) << "Momentary timer is running!";
    const auto now = _time->Now();
    for (auto entry = _autoRelease.begin(); entry != _autoRelease.end();) {
        const auto age = now - (*entry)->pressed;
        LOG(DEBUG) << "Time difference = "
                   << std::chrono::duration_cast<std::chrono::nanoseconds>(age).count() / 1000000 << "[ms]";
        if (age >= kMomentaryHold) {
            // The core releases every momentary channel pressed under this id.
            auto release = std::make_shared<msg::MfdControlMessage>();
            release->requestId = (*entry)->pressId;
            release->releaseAll = true;
            if (_adapter) {
                _adapter->SendToCore(release);
            }
            entry = _autoRelease.erase(entry);
        } else {
            ++entry;
        }
    }
    if (_autoRelease.empty()) {
        LOG(DEBUG) << "Momentary timer is stopped";
        if (_momentaryTimer) {
            _momentaryTimer->Stop();
        }
    }
}

}  // namespace qel::core::api
