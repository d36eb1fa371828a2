// The common base of the daemon's gRPC end points: the server with its one completion queue, the
// polling thread that takes completion events and hands them to the loop thread, the registry of
// call records in flight, the API clients and the API configuration.
//
// Threads: the polling thread only waits on the completion queue, moves newly created records into
// the active map and queues events; everything else runs on the loop thread. The polling thread
// takes _callDataQueueMutex and under it the incoming-queue mutex and then, per record, the
// active-map mutex. The loop thread takes a bounded turn of events under _callDataQueueMutex and
// handles them with no lock held: per event it adopts the incoming records (incoming-queue mutex,
// then active-map mutex) and looks the record up (active-map mutex alone); a record that makes its
// successor takes the incoming-queue mutex alone. No thread ever waits for the incoming-queue
// mutex while it holds the active-map mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include <google/protobuf/any.pb.h>
#include <grpcpp/grpcpp.h>

#include "base/fair_queue.h"
#include "base/ijson_reader.h"
#include "base/isystem_time.h"
#include "base/running_clock.h"
#include "base/uv/async.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "core/api/api_gate.h"
#include "core/api/i_api_client.h"
#include "core/api/i_api_configuration.h"
#include "core/api/i_call_data.h"
#include "core/api/notification_queue.h"

namespace qel::core {
class IZeroConfHandler;
}  // namespace qel::core

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::api {

class IApiEndPoint : public std::enable_shared_from_this<IApiEndPoint> {
public:
    // Calls still open this long after a stop begins are cancelled.
    static constexpr std::chrono::milliseconds kShutdownGrace{1000};
    // The most completion events the loop handles in one pass before it turns to its other work.
    static constexpr size_t kEventsPerTurn = 64;
    // The most arrived calls the loop serves in one pass (after that pass's events).
    static constexpr size_t kCallsServedPerTurn = 16;
    // The most it serves in a pass that took in arrived calls or after which events are still
    // queued: more calls may be on their way (gRPC hands a method's next call over as soon as the
    // pass registers the successor record), and join the waiting line before most of the calls already
    // there are served.
    static constexpr size_t kCallsServedWhileCallsArrive = 4;

    // Wake-up handle and timers are made on `loop` (the daemon's default loop unless a test gives one).
    explicit IApiEndPoint(std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault());
    virtual ~IApiEndPoint();
    IApiEndPoint(const IApiEndPoint&) = delete;
    IApiEndPoint& operator=(const IApiEndPoint&) = delete;

    virtual void CreateConfiguration(std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter,
                                     std::weak_ptr<IZeroConfHandler> zeroConf,
                                     std::shared_ptr<base::IJsonReader> reader) = 0;
    virtual void Start(uint16_t port) = 0;
    virtual void Stop() = 0;
    // Hands a packed MessageWrapper to every client.
    virtual void Send(const google::protobuf::Any& message) = 0;
    // The client of a peer, found or created.
    virtual std::weak_ptr<IApiClient> GetApiClient(const std::string& peer);
    virtual std::shared_ptr<IApiConfiguration> GetConfiguration() = 0;
    // The record with this call id: a client's notification stream, or a call waiting for the core
    // (which is taken out of its client's waiting calls).
    virtual std::weak_ptr<ICallData> GetCallData(const std::string& id);
    virtual std::string NextCallId();
    // A new record joins the incoming queue; the polling thread moves it into the active map.
    virtual void AddCallData(std::shared_ptr<ICallData> callData);
    virtual uint64_t NextTagId();
    // Removes the clients that made no call for more than 20 whole seconds.
    virtual void RunApiClientCleanUp();
    virtual void AddAutoRelease(const std::string& pressId, unsigned int channelIdentifier) = 0;
    // The client behind `peer` has proven itself (its client key was accepted, it holds a
    // notification stream): its connection gives way last in the gate's pool, and its address
    // counts as proven in the stranger budget the gate was given.
    void ProvePeer(const std::string& peer);

    // Starts shutting the server down on a thread of its own: calls still open at `deadline` are
    // cancelled. The stop then only waits for it, so that the daemon can shut all its end points
    // down together under one deadline. Without it the stop shuts down with GraceDeadline().
    void BeginShutdown(std::chrono::system_clock::time_point deadline);
    // The deadline of a shutdown that begins now: the shutdown clock's time plus kShutdownGrace.
    std::chrono::system_clock::time_point GraceDeadline() const;
    // The clock GraceDeadline reads (the system clock unless a test gives one).
    void SetShutdownClock(std::function<std::chrono::system_clock::time_point()> now);
    // The deadline the server's shutdown began with; empty before it began.
    std::optional<std::chrono::system_clock::time_point> ShutdownDeadline() const { return _shutdownDeadline; }
    // Waits for the server's shutdown begun by BeginShutdown, clears `_running` and shuts the
    // completion queue down, whose polling thread then drains it. The stop does the same for
    // itself; called on every end point before their stops, it lets their queues drain together.
    void ShutDownQueue();

    // The keep-alive timer's work: CheckKeepAlive on every client.
    void CheckKeepAlives();
    // Each end point gets its own clock when the daemon core builds it: the plain clock under the
    // running clock of its clients (see `_time`).
    void SetTimeProvider(std::shared_ptr<base::ISystemTime> time);
    uint16_t GetPort() const { return _port; }
    bool IsRunning() const { return _running; }
    // The number of records in the active map.
    size_t ActiveCallCount();
    // The number of calls that have arrived and wait to be served.
    size_t WaitingCallCount() const { return _waitingTags.size(); }
    size_t ApiClientCount() const { return _apiClients.size(); }
    // The bounds the clients' queues share, and what they hold together.
    std::shared_ptr<NotificationQueues> GetNotificationQueues();

protected:
    // The common part of a start, once the derived class has built the server and the completion
    // queue and created the first record of every method: makes the wake-up handle and the two
    // timers, and starts the polling thread.
    void _StartPolling();
    // The common part of a stop: timers (and, when asked, the wake-up handle) closed, server shut
    // down without a deadline, `_running` cleared before or after that, completion queue shut
    // down, the polling thread awaited and the remaining events drained once on this thread.
    void _StopServing(bool clearRunningFirst, bool closeWakeUp);
    // Finishes every active record with the configuration-reloaded status and wakes it. Holds the
    // active-map mutex throughout; `whileLocked` runs last, still under it.
    void _CancelAllCallData(const std::function<void()>& whileLocked = nullptr);

    // gRPC's own limits on what one peer may cost the server: a memory bound and thread limit
    // (`quotaName` names the quota), streams per connection, the pace of pings without data, and
    // the idle time and age of a connection.
    static void _ApplyServerLimits(grpc::ServerBuilder& builder, const std::string& quotaName);
    // Builds and starts the server behind a gate (ApiGate) that listens on `host`:`port` (port 0:
    // the system chooses; _port is set to the bound one). False, with neither server nor gate,
    // when the gate cannot listen or the server cannot start.
    // `threadName` names the gate's thread; every connection it accepts takes a unit of `budget`
    // (none: the gate's own bounds only).
    bool _BuildGatedServer(grpc::ServerBuilder& builder, const std::string& host, uint16_t port,
                           ApiGate::Limits limits, const std::string& threadName,
                           std::shared_ptr<base::StrangerBudget> budget = nullptr);
    // Ends the gate: its thread and every client connection.
    void _StopGate();

    std::shared_ptr<base::uv::Timer> _StartTimer(std::chrono::milliseconds first, std::chrono::milliseconds repeat,
                                                 std::function<void()> callback);
    void _Poll();
    void _CheckCallDataQueue();
    struct QueueTurn {
        size_t eventsLeft = 0;  // when the turn took its events
        size_t arrived = 0;     // calls that arrived in the turn
    };
    // Handles at most `limit` of the queued events. The arrival of a call only registers its
    // method's next record(s); the call joins the waiting calls.
    QueueTurn _CheckCallDataQueueInner(size_t limit);
    // Serves at most `limit` of the waiting calls in their turn, and returns how many still wait.
    size_t _ServeWaitingCalls(size_t limit);
    // Handles queued events until none is left; calls still waiting are not served any more.
    void _DrainCallDataQueue();
    void _AddWaitingCall(const std::shared_ptr<ICallData>& record);
    // Forgets a waiting call (served, or ended before its turn); false when it was not waiting.
    bool _RemoveWaitingCall(uint64_t tagId);
    // A call of `record`'s method arrived: it joins the waiting line, and its method's records are
    // kept, added to or given back, as described below.
    void _Arrive(const std::shared_ptr<ICallData>& record);
    // Drops every waiting call: none of them will be served.
    void _ForgetWaitingCalls();
    // Moves the records of the incoming queue into the active map.
    void _AdoptIncomingCallData();

    std::unordered_map<uint64_t, std::shared_ptr<ICallData>> _callData;
    std::deque<std::shared_ptr<ICallData>> _callDataIncomingQueue;
    // The clients' stamps and the keep-alive and clean-up judgements leave out the time the
    // daemon stood still (both checks observe it).
    std::shared_ptr<base::RunningClock> _time;
    std::shared_ptr<IApiConfiguration> _configuration;
    std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> _adapter;
    std::shared_ptr<base::uv::Loop> _loop;
    std::shared_ptr<base::uv::Async> _wakeUp;
    std::shared_ptr<base::uv::Timer> _keepAliveTimer;
    std::shared_ptr<base::uv::Timer> _cleanUpTimer;
    std::unique_ptr<grpc::ServerCompletionQueue> _completionQueue;
    std::unique_ptr<grpc::Server> _server;
    // Declared after the server: it hands connections to it, and goes first.
    std::unique_ptr<ApiGate> _gate;
    uint16_t _port = 0;
    std::future<void> _pollFuture;
    std::future<void> _shutdownFuture;
    std::function<std::chrono::system_clock::time_point()> _shutdownClock = [] {
        return std::chrono::system_clock::now();
    };
    std::optional<std::chrono::system_clock::time_point> _shutdownDeadline;
    // Names the server in the stop's log lines.
    std::string _serverName = "gRPC server";
    std::weak_ptr<IZeroConfHandler> _zeroConf;
    std::unordered_map<std::string, std::shared_ptr<IApiClient>> _apiClients;
    // Made with the first client (the server's name is set by then).
    std::shared_ptr<NotificationQueues> _notificationQueues;
    bool _running = false;
    // The server's shutdown has begun.
    bool _shutDown = false;
    // The completion queue is shut down: the remaining events are handled as failed operations.
    bool _queueShutDown = false;
    std::mutex _callDataMutex;
    std::mutex _callDataQueueMutex;
    std::mutex _callDataIncomingQueueMutex;
    std::atomic<uint64_t> _tagCounter{1};
    std::deque<std::pair<void*, bool>> _callDataQueue;
    uint32_t _callIdCounter = 42;
    // Arrived calls waiting to be served, taken in turn by the peer's address and, within an
    // address, by peer (connection), so that neither many calls of one connection nor many
    // connections of one address make the calls of another address wait behind them. Loop thread
    // only, as the tag ids (with the method) of the calls still waiting beside it (a call over
    // before its turn is dropped from the map, and skipped when its turn comes).
    base::FairQueue<std::string, std::string, std::shared_ptr<ICallData>> _waitingCalls;
    std::unordered_map<uint64_t, std::type_index> _waitingTags;
    // Records registered for the next calls of each method. gRPC hands an arrived call to a
    // registered record and holds the others in one line per method, in order of arrival over all
    // connections; the loop registers a successor for each call it takes. A method starts with one
    // record and its first call brings it to _recordsPerMethod. Whenever as many of its calls wait
    // in the loop's line as it has records, it gets as many again, out of _extraRecords shared by
    // all methods: a flooded method gets its calls out of gRPC's line faster than they are served,
    // so that they wait in the loop's fair line, where the many calls of one address cannot hold the
    // call of another. A method holding extra records gives one back with each call that finds its
    // line empty (the call's successor is not registered). Each registered record has its event at
    // the stop.
    size_t _recordsPerMethod = 1;
    size_t _extraRecords = 0;
    size_t _extraRecordsHeld = 0;
    struct MethodRecords {
        size_t registered = 1;
        size_t waiting = 0;  // its calls in the loop's line
    };
    std::unordered_map<std::type_index, MethodRecords> _methodRecords;
};

}  // namespace qel::core::api
