#include "core/api/i_api_endpoint.h"

#include <easylogging++.h>
#include <grpcpp/server_posix.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>
#include <typeinfo>

#include "core/api/api_client.h"
#include "core/api/base_call_data.h"

namespace qel::core::api {

namespace {

const char* _TagText(CallDataTagType type) {
    switch (type) {
        case CallDataTagType::CREATE:
            return ": Create";
        case CallDataTagType::READ:
            return ": Read tag";
        case CallDataTagType::WRITE:
            return ": Write tag";
        case CallDataTagType::WAKE_UP:
            return ": WakeUp tag";
        case CallDataTagType::FINISH:
            return ": Finish tag";
        case CallDataTagType::NOTIFY_WHEN_DONE:
            return ": Notify when done tag - double process";
    }
    return nullptr;
}

// A client makes no call for more than this many whole seconds before the clean-up removes it.
constexpr std::chrono::seconds kClientIdleLimit{20};
constexpr std::chrono::milliseconds kKeepAliveFirst{1000};
constexpr std::chrono::milliseconds kKeepAlivePeriod{1000};
constexpr std::chrono::milliseconds kCleanUpFirst{1000};
constexpr std::chrono::milliseconds kCleanUpPeriod{5000};

// gRPC's limits per server. An app keeps a notification stream and makes a few calls at a time;
// a peer that opens more streams or holds idle connections pays for it, and all peers together
// cannot take more than the memory bound.
constexpr size_t kServerMemoryLimit = 16 * 1024 * 1024;
constexpr int kServerMaxThreads = 8;
constexpr int kMaxStreamsPerConnection = 8;
// Pings are answered, never counted as strikes. With strikes, this gRPC closes the connection of a
// peer that pings too often, but while a write to that peer is pending (a flooder that does not
// read its acknowledgements) each further ping adds a part to the closing error, which gRPC copies
// whole at each step: the flood's cost grows with the square of its pings, and the server served
// nothing for tens of seconds. Answered, a ping costs one acknowledgement.
constexpr int kMaxPingStrikes = 0;
constexpr int kMaxConnectionIdleMs = 5 * 60 * 1000;
// An old connection takes no new calls; those it has (an open stream) go on.
constexpr int kMaxConnectionAgeMs = 60 * 60 * 1000;

}  // namespace

IApiEndPoint::IApiEndPoint(std::shared_ptr<base::uv::Loop> loop)
    : _time(std::make_shared<base::RunningClock>(nullptr, kKeepAlivePeriod)), _loop(std::move(loop)) {}

IApiEndPoint::~IApiEndPoint() {
    // An end point dropped without its Stop must still end its polling thread, or the poll
    // future's destructor would wait for it forever.
    if (_pollFuture.valid()) {
        _StopServing(true, true);
    }
}

void IApiEndPoint::SetTimeProvider(std::shared_ptr<base::ISystemTime> time) {
    if (time) {
        _time = std::make_shared<base::RunningClock>(std::move(time), kKeepAlivePeriod);
    }
}

std::weak_ptr<IApiClient> IApiEndPoint::GetApiClient(const std::string& peer) {
    auto& client = _apiClients[peer];
    if (!client) {
        client = std::make_shared<ApiClient>(_time, peer, GetNotificationQueues());
    }
    return client;
}

std::shared_ptr<NotificationQueues> IApiEndPoint::GetNotificationQueues() {
    if (!_notificationQueues) {
        _notificationQueues = std::make_shared<NotificationQueues>(_serverName);
    }
    return _notificationQueues;
}

std::weak_ptr<ICallData> IApiEndPoint::GetCallData(const std::string& id) {
    for (auto& entry : _apiClients) {
        auto& client = entry.second;
        if (auto stream = client->GetStreamCallData(id).lock()) {
            return stream;
        }
        if (auto waiting = client->TakeWaitingCallData(id).lock()) {
            return waiting;
        }
    }
    return {};
}

std::string IApiEndPoint::NextCallId() {
    char text[16];
    std::snprintf(text, sizeof(text), "%u", _callIdCounter);
    ++_callIdCounter;
    return text;
}

void IApiEndPoint::AddCallData(std::shared_ptr<ICallData> callData) {
    LOG(DEBUG) << "Try lock _callDataIncomingQueueMutex";
    std::lock_guard<std::mutex> lock(_callDataIncomingQueueMutex);
    const void* createTag = callData->GetCreateTag();
    _callDataIncomingQueue.push_back(std::move(callData));
    LOG(DEBUG) << "Adding call data" << createTag;
}

uint64_t IApiEndPoint::NextTagId() { return _tagCounter.fetch_add(1); }

void IApiEndPoint::RunApiClientCleanUp() {
    LOG(DEBUG) << "RunApiClientCleanUp()";
    _time->Observe();
    const auto now = _time->Now();
    for (auto entry = _apiClients.begin(); entry != _apiClients.end();) {
        // "More than 20 whole seconds": an age of 21 s or more. A client whose notification stream
        // is open stays, however long a write to a slow reader takes: its stream would go on
        // under a new record of the peer that never queues for it. The keep-alive rule ends a
        // stream whose reader does not answer.
        if (!entry->second->HasNotificationStream() &&
            now - entry->second->GetLastAccessTime() >= kClientIdleLimit + std::chrono::seconds{1}) {
            LOG(DEBUG) << "Removing unused client";
            entry = _apiClients.erase(entry);
        } else {
            ++entry;
        }
    }
    // After a flood (many calls or pings at once) the allocator keeps what gRPC's threads took and
    // freed in their arenas; it goes back to the system here. With nothing to give back this
    // takes microseconds.
    malloc_trim(0);
}

void IApiEndPoint::CheckKeepAlives() {
    // CheckKeepAlive may end a stream, which never adds or removes clients; copy anyway so that a
    // client's call-out cannot invalidate the walk.
    _time->Observe();
    auto clients = _apiClients;
    for (auto& entry : clients) {
        entry.second->CheckKeepAlive();
    }
}

size_t IApiEndPoint::ActiveCallCount() {
    std::lock_guard<std::mutex> lock(_callDataMutex);
    return _callData.size();
}

std::shared_ptr<base::uv::Timer> IApiEndPoint::_StartTimer(std::chrono::milliseconds first,
                                                          std::chrono::milliseconds repeat,
                                                          std::function<void()> callback) {
    auto timer = _loop->Resource<base::uv::Timer>();
    if (timer) {
        timer->OnTimer(std::move(callback));
        timer->Start(first, repeat);
    }
    return timer;
}

void IApiEndPoint::_StartPolling() {
    std::weak_ptr<IApiEndPoint> weakSelf = shared_from_this();
    _wakeUp = _loop->Resource<base::uv::Async>();
    if (_wakeUp) {
        _wakeUp->OnAsync([weakSelf] {
            if (auto self = weakSelf.lock()) {
                self->_CheckCallDataQueue();
            }
        });
    }
    _keepAliveTimer = _StartTimer(kKeepAliveFirst, kKeepAlivePeriod, [weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->CheckKeepAlives();
        }
    });
    _cleanUpTimer = _StartTimer(kCleanUpFirst, kCleanUpPeriod, [weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->RunApiClientCleanUp();
        }
    });
    _pollFuture = std::async(std::launch::async, [this] { _Poll(); });
}

void IApiEndPoint::_StopServing(bool clearRunningFirst, bool closeWakeUp) {
    for (auto* timer : {&_keepAliveTimer, &_cleanUpTimer}) {
        if (*timer) {
            (*timer)->Stop();
            (*timer)->Close();
        }
    }
    if (closeWakeUp && _wakeUp) {
        _wakeUp->Close();
    }
    if (clearRunningFirst) {
        _running = false;
    }
    // Calls still open when the grace ends are cancelled; without a deadline an open stream or a
    // call waiting for the core would keep the shutdown waiting for ever.
    BeginShutdown(GraceDeadline());
    ShutDownQueue();
    // The server has let go of every connection: the gate's copies of them end.
    _StopGate();
    if (_pollFuture.valid()) {
        _pollFuture.wait();
        _pollFuture = {};
    }
    _DrainCallDataQueue();
}

void IApiEndPoint::BeginShutdown(std::chrono::system_clock::time_point deadline) {
    if (!_server || _shutdownFuture.valid() || _shutDown) {
        return;
    }
    _shutDown = true;
    _shutdownDeadline = deadline;
    if (_gate) {
        _gate->StopAccepting();
    }
    LOG(INFO) << _serverName << " stopping";
    LOG(INFO) << _serverName << " cancels the calls still open at "
              << detail::FormatDeadline(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
    _shutdownFuture = std::async(std::launch::async, [this, deadline] {
        _server->Shutdown(deadline);
        LOG(INFO) << _serverName << " stopped";
    });
}

std::chrono::system_clock::time_point IApiEndPoint::GraceDeadline() const {
    return _shutdownClock() + kShutdownGrace;
}

void IApiEndPoint::SetShutdownClock(std::function<std::chrono::system_clock::time_point()> now) {
    if (now) {
        _shutdownClock = std::move(now);
    }
}

void IApiEndPoint::ShutDownQueue() {
    if (_server && !_shutDown) {
        return;  // the queue may be shut down only after the server
    }
    if (_shutdownFuture.valid()) {
        _shutdownFuture.wait();
        _shutdownFuture = {};
    }
    _running = false;
    {
        // Calls that ended just before the stop would otherwise keep the drain waiting for their
        // delayed finish.
        std::lock_guard<std::mutex> lock(_callDataMutex);
        for (auto& entry : _callData) {
            entry.second->CutFinishDelay();
        }
    }
    if (_completionQueue && !_queueShutDown) {
        _completionQueue->Shutdown();
        _queueShutDown = true;
    }
}

void IApiEndPoint::_ApplyServerLimits(grpc::ServerBuilder& builder, const std::string& quotaName) {
    grpc::ResourceQuota quota(quotaName);
    quota.Resize(kServerMemoryLimit);
    quota.SetMaxThreads(kServerMaxThreads);
    builder.SetResourceQuota(quota);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, kMaxPingStrikes);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kMaxConnectionIdleMs);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, kMaxConnectionAgeMs);
}

bool IApiEndPoint::_BuildGatedServer(grpc::ServerBuilder& builder, const std::string& host, uint16_t port,
                                     ApiGate::Limits limits, const std::string& threadName,
                                     std::shared_ptr<base::StrangerBudget> budget) {
    auto gate = std::make_unique<ApiGate>(_serverName, limits, [this](int fd) {
        // The server outlives the gate's thread (_StopGate before it goes).
        grpc::AddInsecureChannelFromFd(_server.get(), fd);
    });
    gate->SetBudget(std::move(budget));
    if (!gate->Listen(host, port)) {
        LOG(ERROR) << _serverName << ": the gate cannot listen on " << host << ":" << port << ": "
                   << std::strerror(errno);
        return false;
    }
    _server = builder.BuildAndStart();
    if (!_server) {
        return false;
    }
    _port = gate->Port();
    _gate = std::move(gate);
    _gate->Start(threadName);
    return true;
}

void IApiEndPoint::ProvePeer(const std::string& peer) {
    if (_gate) {
        _gate->Prove(peer);
    }
}

void IApiEndPoint::_StopGate() {
    if (_gate) {
        _gate->Stop();
    }
}

void IApiEndPoint::_CancelAllCallData(const std::function<void()>& whileLocked) {
    LOG(DEBUG) << "Try lock _callDataMutex";
    std::lock_guard<std::mutex> lock(_callDataMutex);
    LOG(DEBUG) << "Canceling all call data";
    // Cancelling finishes calls but never adds or removes records, so the walk stays valid.
    for (auto& entry : _callData) {
        entry.second->Cancel();
        entry.second->WakeUp();
    }
    if (whileLocked) {
        whileLocked();
    }
}

void IApiEndPoint::_AdoptIncomingCallData() {
    LOG(DEBUG) << "Try lock _callDataIncomingQueueMutex";
    std::lock_guard<std::mutex> incomingLock(_callDataIncomingQueueMutex);
    while (!_callDataIncomingQueue.empty()) {
        auto& record = _callDataIncomingQueue.front();
        {
            LOG(DEBUG) << "Try lock _callDataMutex";
            std::lock_guard<std::mutex> mapLock(_callDataMutex);
            LOG(DEBUG) << "Adding incoming call data: " << record->GetId();
            _callData.emplace(record->GetTagId(), record);
        }
        _callDataIncomingQueue.pop_front();
    }
}

void IApiEndPoint::_Poll() {
    for (;;) {
        LOG(DEBUG) << "GRPC Polling loop";
        void* tag = nullptr;
        bool ok = false;
        if (!_completionQueue->Next(&tag, &ok)) {
            return;  // shut down and drained
        }
        {
            LOG(DEBUG) << "Try lock _callDataQueueMutex";
            std::lock_guard<std::mutex> queueLock(_callDataQueueMutex);
            _AdoptIncomingCallData();
            LOG(DEBUG) << "no lock on _callDataIncomingQueueMutex";
            _callDataQueue.emplace_back(tag, ok);
        }
        LOG(DEBUG) << "no lock on  _callDataQueueMutex";
        // A failed signal is not retried: the event waits for the next wake-up or the stop's drain.
        if (_wakeUp) {
            _wakeUp->Send();
        }
    }
}

void IApiEndPoint::_CheckCallDataQueue() {
    // What is left after one turn waits for the next pass of the loop.
    const size_t arrived = _CheckCallDataQueueInner(kEventsPerTurn).arrived;
    size_t eventsLeft = 0;
    {
        // Including the arrivals the polling thread queued while this turn's events were handled.
        std::lock_guard<std::mutex> queueLock(_callDataQueueMutex);
        eventsLeft = _callDataQueue.size();
    }
    const bool callsArriving = arrived > 0 || eventsLeft > 0;
    const size_t callsLeft = _ServeWaitingCalls(callsArriving ? kCallsServedWhileCallsArrive : kCallsServedPerTurn);
    if ((eventsLeft > 0 || callsLeft > 0) && _wakeUp) {
        _wakeUp->Send();
    }
}

IApiEndPoint::QueueTurn IApiEndPoint::_CheckCallDataQueueInner(size_t limit) {
    // The events are taken in bounded turns and handled outside the queue's lock: the polling
    // thread keeps taking completions meanwhile, and a flood of calls cannot hold the loop (its
    // timers, signals and other handles) for longer than one turn.
    std::deque<std::pair<void*, bool>> turn;
    QueueTurn result;
    {
        LOG(DEBUG) << "Try lock _callDataQueueMutex";
        std::lock_guard<std::mutex> queueLock(_callDataQueueMutex);
        const size_t count = std::min(limit, _callDataQueue.size());
        turn.assign(_callDataQueue.begin(), _callDataQueue.begin() + static_cast<std::ptrdiff_t>(count));
        _callDataQueue.erase(_callDataQueue.begin(), _callDataQueue.begin() + static_cast<std::ptrdiff_t>(count));
        result.eventsLeft = _callDataQueue.size();
    }
    for (auto [rawTag, ok] : turn) {
        LOG(DEBUG) << "IApiClient::_CheckCallDataQueue";
        if (rawTag == nullptr) {
            continue;
        }
        std::unique_ptr<CallDataTag> tag(static_cast<CallDataTag*>(rawTag));
        // A record made on this thread may have had its first event taken by the polling thread
        // before it reached the incoming queue; it is in that queue by now.
        _AdoptIncomingCallData();
        std::shared_ptr<ICallData> record;
        {
            LOG(DEBUG) << "Try lock _callDataMutex";
            std::lock_guard<std::mutex> mapLock(_callDataMutex);
            LOG(DEBUG) << "Number of call data active: " << _callData.size();
            auto entry = _callData.find(tag->tagId);
            if (entry == _callData.end()) {
                continue;
            }
            // Keeps the record alive for its step even if it is erased below.
            record = entry->second;
        }
        const char* text = _TagText(tag->type);
        if (text == nullptr) {
            continue;
        }
        LOG(DEBUG) << tag->tagId << text;
        // No lock is held here: a step that makes the successor record takes the incoming queue's
        // lock, and the polling thread takes that lock before the active map's.
        // Once the completion queue is shut down no record may start another operation on it (gRPC
        // aborts the process): what is left of a call only ends.
        try {
            if (ok && _queueShutDown && tag->type == CallDataTagType::CREATE) {
                // Its notify-when-done tag comes back through this queue, and is freed here.
                record->ArrivedAfterShutDown();
            }
            if (ok && _running && !_queueShutDown && tag->type == CallDataTagType::CREATE &&
                record->GetStatus() == CallDataStatus::PROCESS_FIRST) {
                // The method gets its next record at once, so that gRPC hands over the calls that
                // follow as they come instead of holding them in one line per method; this call
                // waits for its turn among the others.
                _Arrive(record);
                ++result.arrived;
            } else if (_RemoveWaitingCall(tag->tagId)) {
                // The only other operation of a call not yet served is its notify-when-done: the
                // call is over (its peer cancelled it, its deadline passed, the server stops). Its
                // record has nothing left with gRPC and was never handed out, so it ends and goes
                // at once, without the delayed finish of a served call: after a flood, hundreds
                // of them would otherwise each hold an alarm and come back once more.
                record->Proceed(false, false);
                std::lock_guard<std::mutex> mapLock(_callDataMutex);
                _callData.erase(tag->tagId);
            } else {
                record->Proceed(ok && !_queueShutDown, _running);
            }
        } catch (const std::exception& e) {
            LOG(ERROR) << "Call data " << tag->tagId << " failed: " << e.what();
        }
        if (tag->type == CallDataTagType::FINISH) {
            LOG(DEBUG) << tag->tagId << "-REMOVED";
            std::lock_guard<std::mutex> mapLock(_callDataMutex);
            _callData.erase(tag->tagId);
        }
    }
    return result;
}

size_t IApiEndPoint::_ServeWaitingCalls(size_t limit) {
    size_t served = 0;
    while (served < limit && !_waitingCalls.Empty() && !_queueShutDown) {
        std::shared_ptr<ICallData> record = _waitingCalls.Pop();
        if (!_RemoveWaitingCall(record->GetTagId())) {
            continue;  // ended before its turn
        }
        try {
            record->Proceed(true, _running);
        } catch (const std::exception& e) {
            LOG(ERROR) << "Call data " << record->GetTagId() << " failed: " << e.what();
        }
        ++served;
    }
    if (_waitingTags.empty()) {
        _ForgetWaitingCalls();  // only calls that ended before their turn are left in the line
    }
    return _waitingTags.size();
}

void IApiEndPoint::_AddWaitingCall(const std::shared_ptr<ICallData>& record) {
    std::string peer = record->GetPeer();
    std::string address = ApiGate::AddressOf(peer);
    // Each method's records are of a type of their own.
    const std::type_index method(typeid(*record));
    _waitingTags.emplace(record->GetTagId(), method);
    ++_methodRecords[method].waiting;
    _waitingCalls.Push(address, peer, record);
}

bool IApiEndPoint::_RemoveWaitingCall(uint64_t tagId) {
    auto entry = _waitingTags.find(tagId);
    if (entry == _waitingTags.end()) {
        return false;
    }
    --_methodRecords[entry->second].waiting;
    _waitingTags.erase(entry);
    return true;
}

void IApiEndPoint::_Arrive(const std::shared_ptr<ICallData>& record) {
    MethodRecords& method = _methodRecords[std::type_index(typeid(*record))];
    if (method.registered > _recordsPerMethod && method.waiting == 0) {
        record->ArriveLast();
        --method.registered;
        --_extraRecordsHeld;
    } else {
        record->Arrive();
    }
    _AddWaitingCall(record);
    size_t more = 0;
    if (method.registered < _recordsPerMethod) {
        more = _recordsPerMethod - method.registered;
    } else if (method.waiting >= method.registered) {
        more = std::min(method.registered, _extraRecords - _extraRecordsHeld);
        _extraRecordsHeld += more;
    }
    for (size_t i = 0; i < more; ++i) {
        record->RegisterAnother();
    }
    method.registered += more;
}

void IApiEndPoint::_DrainCallDataQueue() {
    while (_CheckCallDataQueueInner(kEventsPerTurn).eventsLeft > 0) {
    }
    // Calls still waiting have had their notify-when-done events above, with the queue shut down;
    // none is served any more.
    _ForgetWaitingCalls();
}

void IApiEndPoint::_ForgetWaitingCalls() {
    _waitingTags.clear();
    _waitingCalls.Clear();
    for (auto& entry : _methodRecords) {
        entry.second.waiting = 0;
    }
}

}  // namespace qel::core::api
