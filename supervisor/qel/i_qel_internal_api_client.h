// The supervisor's way into the main daemon: a synchronous client of qel's internal gRPC API
// (localhost:50052). Unit-id changes, reloads and log-level changes are unary calls; bootloader
// information and net-list packets are server streams answered with MessageWrapper messages.
//
// It is the implementation of IQelInternalApiClient that the administration tasks hold.
//
// Every call blocks the caller (the supervisor's loop) until it returns or its deadline passes:
// 1 s for the unary calls, the bootloader-information time-out for that stream and the net-list
// time-out for each net-list stream. There is no queue and no retry; failures are logged, and the
// streaming calls report them as an empty result or false.
//
// The connection to qel is kept up ahead of the calls (KeepConnected, at start and on the
// supervisor's one-second check), so that a call's time goes to the call itself. A call that finds
// the channel not yet connected (qel started just now, or it closed an idle connection a moment
// ago) first waits for the connection, up to the connection time-out, and only then starts its own
// deadline: a change qel makes in time is not reported as failed because connecting took the time.
//
// qel never ends a net-list or bootloader stream by itself: a call that has what it waits for
// stops reading and cancels the stream instead of waiting for the server's end.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolSupervisor.grpc.pb.h"
#include "ProtocolSupervisor.pb.h"
#include "supervisor/qel/iqel_internal_api_client.h"

namespace qel::supervisor::qel {

namespace internal_api = ::protocol::qel::api::internal;

class QelInternalApiClient : public IQelInternalApiClient {
public:
    static constexpr int32_t kUnaryTimeoutMs = 1000;
    // How long a call waits for the channel to connect before its own deadline starts.
    static constexpr int32_t kConnectTimeoutMs = 2000;

    // Which acknowledgement a net-list step waits for; every other message is passed over.
    using AckFilter = std::function<bool(const internal_api::NetListAcknowledgment&)>;

    QelInternalApiClient(int32_t bootloaderTimeoutMs, int32_t netListTimeoutMs,
                         std::shared_ptr<grpc::Channel> channel, int32_t port,
                         int32_t connectTimeoutMs = kConnectTimeoutMs);

    // Asks the channel to connect when it is idle: not yet connected, or its connection closed
    // (qel ends idle connections, and a restarted qel drops them). Cheap: nothing happens while the
    // channel is connected or connecting, and a channel that failed to connect retries on its own.
    void KeepConnected();

    // Every unit's (255) or one unit's bootloader information, in arrival order. Reads until the
    // reply of `sourceAddress` arrives, the server ends the stream or the time-out passes.
    std::vector<internal_api::BootloadingReply> RequestBootloaderInformation(uint8_t sourceAddress);

    // Sends one properties packet; true when an acknowledgement with code 0 or 1 arrived, whatever
    // its package number.
    bool SetNetListPropertiesData(internal_api::NetListPropertiesData packet);

    // The other three steps of a net-list transfer: true when an acknowledgement that `accept`
    // takes arrived before the stream ended.
    bool SetNetListSetup(const internal_api::NetListSetup& request, const AckFilter& accept);
    bool SetNetListSignalData(const internal_api::NetListSignalData& request, const AckFilter& accept);
    bool SetNetListComplete(const internal_api::NetListComplete& request, const AckFilter& accept);

    // Unary calls; the outcome is only logged.
    void SetUnitId(uint32_t serialNumber, uint32_t productCode, uint8_t unitId);
    void ReloadGraphics() override;
    void ReloadMdns() override;
    void ReloadClients() override;
    void SetLogLevel(internal_api::LogLevelType level) override;

    int32_t GetNetListTimeout() const { return _netListTimeoutMs; }
    int32_t GetPort() const { return _port; }

    // Acknowledgement codes 0 and 1 accept a step; 2 and above never do.
    static bool IsAccepting(const internal_api::NetListAcknowledgment& ack) { return ack.acknowledgementcode() <= 1; }

private:
    template <typename TRequest>
    using StreamCall = std::unique_ptr<grpc::ClientReader<internal_api::MessageWrapper>> (
        internal_api::QelInternalApi::Stub::*)(grpc::ClientContext*, const TRequest&);

    template <typename TRequest>
    bool _AwaitAcknowledgement(StreamCall<TRequest> call, const TRequest& request, const AckFilter& accept);

    template <typename TRequest>
    void _Unary(grpc::Status (internal_api::QelInternalApi::Stub::*call)(grpc::ClientContext*, const TRequest&,
                                                                        google::protobuf::Empty*),
                const TRequest& request, const char* name);

    // Waits for the connection when the channel is not connected (up to the connection time-out),
    // then sets the call's deadline: `timeoutMs` from then on.
    void _PrepareCall(grpc::ClientContext& context, int32_t timeoutMs);
    void _AwaitConnection();
    bool _CheckStatus(grpc::Status status, std::string name);

    int32_t _bootloaderTimeoutMs;
    int32_t _netListTimeoutMs;
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<internal_api::QelInternalApi::Stub> _stub;
    int32_t _port;
    int32_t _connectTimeoutMs;
};

}  // namespace qel::supervisor::qel
