#include "core/api/i_api_endpoint.h"

#include <easylogging++.h>

#include <cstdio>
#include <exception>

#include "base/system_time_provider.h"
#include "core/api/api_client.h"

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
constexpr std::chrono::milliseconds kShutdownGrace{1000};

}  // namespace

IApiEndPoint::IApiEndPoint(std::shared_ptr<base::uv::Loop> loop)
    : _time(std::make_shared<base::SystemTimeProvider>()), _loop(std::move(loop)) {}

IApiEndPoint::~IApiEndPoint() {
    // An end point dropped without its Stop must still end its polling thread, or the poll
    // future's destructor would wait for it forever.
    if (_pollFuture.valid()) {
        _StopServing(true, true);
    }
}

void IApiEndPoint::SetTimeProvider(std::shared_ptr<base::ISystemTime> time) {
    if (time) {
        _time = std::move(time);
    }
}

std::weak_ptr<IApiClient> IApiEndPoint::GetApiClient(const std::string& peer) {
    auto& client = _apiClients[peer];
    if (!client) {
        client = std::make_shared<ApiClient>(_time, peer);
    }
    return client;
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
    const auto now = _time->Now();
    for (auto entry = _apiClients.begin(); entry != _apiClients.end();) {
        // "More than 20 whole seconds": an age of 21 s or more.
        if (now - entry->second->GetLastAccessTime() >= kClientIdleLimit + std::chrono::seconds{1}) {
            LOG(DEBUG) << "Removing unused client";
            entry = _apiClients.erase(entry);
        } else {
            ++entry;
        }
    }
}

void IApiEndPoint::CheckKeepAlives() {
    // CheckKeepAlive may end a stream, which never adds or removes clients; copy anyway so that a
    // client's call-out cannot invalidate the walk.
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
    if (_server) {
        // Calls still open when the grace ends are cancelled; without a deadline an open stream or
        // a call waiting for the core would keep the shutdown waiting for ever.
        _server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    }
    _running = false;
    if (_completionQueue) {
        _completionQueue->Shutdown();
    }
    if (_pollFuture.valid()) {
        _pollFuture.wait();
        _pollFuture = {};
    }
    _CheckCallDataQueueInner();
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
            {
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

void IApiEndPoint::_CheckCallDataQueue() { _CheckCallDataQueueInner(); }

void IApiEndPoint::_CheckCallDataQueueInner() {
    LOG(DEBUG) << "Try lock _callDataQueueMutex";
    std::lock_guard<std::mutex> queueLock(_callDataQueueMutex);
    while (!_callDataQueue.empty()) {
        LOG(DEBUG) << "IApiClient::_CheckCallDataQueue";
        auto [rawTag, ok] = _callDataQueue.front();
        _callDataQueue.pop_front();
        if (rawTag == nullptr) {
            continue;
        }
        std::unique_ptr<CallDataTag> tag(static_cast<CallDataTag*>(rawTag));
        LOG(DEBUG) << "Number of call data active: " << _callData.size();
        LOG(DEBUG) << "Try lock _callDataMutex";
        std::lock_guard<std::mutex> mapLock(_callDataMutex);
        auto entry = _callData.find(tag->tagId);
        if (entry == _callData.end()) {
            continue;
        }
        const char* text = _TagText(tag->type);
        if (text == nullptr) {
            continue;
        }
        LOG(DEBUG) << tag->tagId << text;
        // Keep the record alive for its step even if it is erased below.
        auto record = entry->second;
        try {
            record->Proceed(ok, _running);
        } catch (const std::exception& e) {
            LOG(ERROR) << "Call data " << tag->tagId << " failed: " << e.what();
        }
        if (tag->type == CallDataTagType::FINISH) {
            LOG(DEBUG) << tag->tagId << "-REMOVED";
            _callData.erase(tag->tagId);
        }
    }
}

}  // namespace qel::core::api
