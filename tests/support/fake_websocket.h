// An IWebsocket for core tests: Start returns at once with the chosen result, the counters report
// what the test sets, the calls are counted and the frames handed to Send are recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ws/websocket.h"

namespace qel::test {

class FakeWebsocket : public core::ws::IWebsocket {
public:
    void Init(std::shared_ptr<core::ws::WsParsingHandler> parsingHandler,
              std::shared_ptr<core::ws::WsCommandHandler> commandHandler,
              std::weak_ptr<core::ICommunicator>, std::weak_ptr<core::ServiceProvider>, std::weak_ptr<core::ISettings>,
              std::weak_ptr<core::ws::IArveloIoStatusService>, std::weak_ptr<core::INmeaDataItemCollection>,
              std::weak_ptr<core::ProductionData>,
              std::weak_ptr<core::gateway::IQelCoreApiAdapter> coreAdapter) override {
        ++initCount;
        _parsingHandler = std::move(parsingHandler);
        _commandHandler = std::move(commandHandler);
        this->coreAdapter = std::move(coreAdapter);
    }
    bool Start() override {
        ++startCount;
        return startResult;
    }
    void Stop() override { ++stopCount; }
    void SendNmeaDataItemInfo() override { ++dataItemInfoCount; }
    void SendHeartBeat() override { ++heartBeatCount; }
    uint32_t GetTxCount() const override { return txCount; }
    uint32_t GetRxCount() const override { return rxCount; }
    uint32_t GetSubscriberCount() const override { return subscriberCount; }
    void ResetCounters() override {
        ++resetCount;
        txCount = 0;
        rxCount = 0;
    }
    // Records what is sent; the filters are not applied.
    void Send(const core::ws::WsRawMessage& raw, const core::ws::WsBaseMessage&,
              std::shared_ptr<core::ws::Subscriber> target) override {
        sent.push_back({raw, std::move(target)});
    }

    struct Sent {
        core::ws::WsRawMessage raw;
        std::shared_ptr<core::ws::Subscriber> target;
    };

    bool startResult = true;
    int initCount = 0;
    int startCount = 0;
    int stopCount = 0;
    int heartBeatCount = 0;
    int dataItemInfoCount = 0;
    int resetCount = 0;
    uint32_t txCount = 0;
    uint32_t rxCount = 0;
    uint32_t subscriberCount = 0;
    std::weak_ptr<core::gateway::IQelCoreApiAdapter> coreAdapter;
    std::vector<Sent> sent;
};

}  // namespace qel::test
