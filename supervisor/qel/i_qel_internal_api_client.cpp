#include "supervisor/qel/i_qel_internal_api_client.h"

#include <easylogging++.h>

#include <utility>

namespace qel::supervisor::qel {

namespace {

// Stops reading a stream early: the call is cancelled on the server, and the status that the
// cancellation leaves is collected so that the call is released cleanly.
grpc::Status _Abandon(grpc::ClientContext& context, grpc::ClientReader<internal_api::MessageWrapper>& reader) {
    context.TryCancel();
    return reader.Finish();
}

}  // namespace

QelInternalApiClient::QelInternalApiClient(int32_t bootloaderTimeoutMs, int32_t netListTimeoutMs,
                                           std::shared_ptr<grpc::Channel> channel, int32_t port,
                                           int32_t connectTimeoutMs)
    : _bootloaderTimeoutMs(bootloaderTimeoutMs),
      _netListTimeoutMs(netListTimeoutMs),
      _channel(std::move(channel)),
      _stub(internal_api::QelInternalApi::NewStub(_channel)),
      _port(port),
      _connectTimeoutMs(connectTimeoutMs) {}

void QelInternalApiClient::KeepConnected() {
    _channel->GetState(true);
}

void QelInternalApiClient::_AwaitConnection() {
    const grpc_connectivity_state state = _channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) {
        return;
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        // The last attempt failed (qel was not listening yet); try again now rather than after
        // the channel's growing pause between attempts.
        grpc::experimental::ChannelResetConnectionBackoff(_channel.get());
    }
    // Not connected in time: the call goes ahead and fails on its own (at once when qel is not
    // listening), which logs it.
    if (!_channel->WaitForConnected(std::chrono::system_clock::now() +
                                    std::chrono::milliseconds(static_cast<int64_t>(_connectTimeoutMs)))) {
        LOG(DEBUG) << "Not connected to qel after " << _connectTimeoutMs << " ms";
    }
}

void QelInternalApiClient::_PrepareCall(grpc::ClientContext& context, int32_t timeoutMs) {
    _AwaitConnection();
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeoutMs)));
}

bool QelInternalApiClient::_CheckStatus(grpc::Status status, std::string name) {
    if (!status.ok()) {
        LOG(ERROR) << name << ": gRPC fail with error:" << static_cast<int>(status.error_code()) << ": "
                   << status.error_message();
        return false;
    }
    LOG(DEBUG) << name << ": gRPC call ok";
    return true;
}

std::vector<internal_api::BootloadingReply> QelInternalApiClient::RequestBootloaderInformation(uint8_t sourceAddress) {
    std::vector<internal_api::BootloadingReply> replies;
    internal_api::Request request;
    request.set_sourceaddress(sourceAddress);
    grpc::ClientContext context;
    _PrepareCall(context, _bootloaderTimeoutMs);
    std::unique_ptr<grpc::ClientReader<internal_api::MessageWrapper>> reader =
        _stub->GetBootloaderInformation(&context, request);

    internal_api::MessageWrapper wrapper;
    while (reader->Read(&wrapper)) {
        internal_api::BootloadingReply reply;
        if (!wrapper.message().Is<internal_api::BootloadingReply>() || !wrapper.message().UnpackTo(&reply)) {
            LOG(DEBUG) << "Not message i want";
            continue;
        }
        LOG(DEBUG) << "Supervisor received bootloader information from source address: " << reply.sourceaddress();
        replies.push_back(reply);
        if (reply.sourceaddress() == sourceAddress) {
            // The wanted unit has answered. qel keeps the stream open, so it is cancelled here
            // rather than waited for; that cancellation is ours and no failure of the call.
            grpc::Status status = _Abandon(context, *reader);
            if (status.error_code() == grpc::StatusCode::CANCELLED) {
                status = grpc::Status::OK;
            }
            _CheckStatus(status, "RequestBootloaderInformation");
            return replies;
        }
    }
    LOG(DEBUG) << "Stream was closed";
    reader->Finish();
    return replies;
}

template <typename TRequest>
bool QelInternalApiClient::_AwaitAcknowledgement(StreamCall<TRequest> call, const TRequest& request,
                                                 const AckFilter& accept) {
    grpc::ClientContext context;
    _PrepareCall(context, _netListTimeoutMs);
    std::unique_ptr<grpc::ClientReader<internal_api::MessageWrapper>> reader = ((*_stub).*call)(&context, request);

    internal_api::MessageWrapper wrapper;
    while (reader->Read(&wrapper)) {
        internal_api::NetListAcknowledgment ack;
        if (!wrapper.message().Is<internal_api::NetListAcknowledgment>() || !wrapper.message().UnpackTo(&ack)) {
            continue;
        }
        if (accept(ack)) {
            _Abandon(context, *reader);
            return true;
        }
    }
    reader->Finish();
    return false;
}

bool QelInternalApiClient::SetNetListPropertiesData(internal_api::NetListPropertiesData packet) {
    const uint32_t packageNumber =
        packet.datatransferpackagenumberbyte1() + 256 * packet.datatransferpackagenumberbyte2();
    return _AwaitAcknowledgement<internal_api::NetListPropertiesData>(
        &internal_api::QelInternalApi::Stub::SetNetListPropertiesData, packet,
        [packageNumber](const internal_api::NetListAcknowledgment& ack) {
            LOG(DEBUG) << "ack number package id " << ack.packagenumberid();
            LOG(DEBUG) << "Package id " << packageNumber;
            return IsAccepting(ack);
        });
}

bool QelInternalApiClient::SetNetListSetup(const internal_api::NetListSetup& request, const AckFilter& accept) {
    return _AwaitAcknowledgement<internal_api::NetListSetup>(&internal_api::QelInternalApi::Stub::SetNetListSetup,
                                                             request, accept);
}

bool QelInternalApiClient::SetNetListSignalData(const internal_api::NetListSignalData& request,
                                                const AckFilter& accept) {
    return _AwaitAcknowledgement<internal_api::NetListSignalData>(
        &internal_api::QelInternalApi::Stub::SetNetListSignalData, request, accept);
}

bool QelInternalApiClient::SetNetListComplete(const internal_api::NetListComplete& request, const AckFilter& accept) {
    return _AwaitAcknowledgement<internal_api::NetListComplete>(
        &internal_api::QelInternalApi::Stub::SetNetListComplete, request, accept);
}

template <typename TRequest>
void QelInternalApiClient::_Unary(grpc::Status (internal_api::QelInternalApi::Stub::*call)(grpc::ClientContext*,
                                                                                          const TRequest&,
                                                                                          google::protobuf::Empty*),
                                  const TRequest& request, const char* name) {
    grpc::ClientContext context;
    _PrepareCall(context, kUnaryTimeoutMs);
    google::protobuf::Empty reply;
    _CheckStatus(((*_stub).*call)(&context, request, &reply), name);
}

void QelInternalApiClient::SetUnitId(uint32_t serialNumber, uint32_t productCode, uint8_t unitId) {
    LOG(DEBUG) << "Set unit id ";
    internal_api::Unit unit;
    unit.set_serialnumber(serialNumber);
    unit.set_productcode(productCode);
    unit.set_unitid(unitId);
    _Unary<internal_api::Unit>(&internal_api::QelInternalApi::Stub::SetUnitId, unit, "SetUnitId");
}

void QelInternalApiClient::ReloadGraphics() {
    _Unary<google::protobuf::Empty>(&internal_api::QelInternalApi::Stub::ControlReloadGraphicsPackageCommand,
                                    google::protobuf::Empty(), "ReloadGraphics");
}

void QelInternalApiClient::ReloadMdns() {
    _Unary<google::protobuf::Empty>(&internal_api::QelInternalApi::Stub::ControlReloadMdnsCommand,
                                    google::protobuf::Empty(), "ReloadMdns");
}

void QelInternalApiClient::ReloadClients() {
    _Unary<google::protobuf::Empty>(&internal_api::QelInternalApi::Stub::ControlForceReloadAllClientsCommand,
                                    google::protobuf::Empty(), "ReloadClients");
}

void QelInternalApiClient::SetLogLevel(internal_api::LogLevelType level) {
    internal_api::LogLevel request;
    request.set_logleveltype(level);
    _Unary<internal_api::LogLevel>(&internal_api::QelInternalApi::Stub::SetQelLogLevel, request, "SetLogLevel");
}

}  // namespace qel::supervisor::qel
