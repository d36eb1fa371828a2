// An IWebsocket for core tests: Start returns at once with the chosen result, the counters report
// what the test sets, and the calls are counted.
#pragma once

#include <cstdint>

#include "core/ws/websocket.h"

namespace qel::test {

class FakeWebsocket : public core::ws::IWebsocket {
public:
    void Init(std::shared_ptr<core::ws::WsParsingHandler>, std::shared_ptr<core::ws::WsCommandHandler>,
              std::weak_ptr<core::ICommunicator>, std::weak_ptr<core::ServiceProvider>, std::weak_ptr<core::ISettings>,
              std::weak_ptr<core::ws::ArveloIoStatusService>, std::weak_ptr<core::NmeaDataItemCollection>,
              std::weak_ptr<core::ProductionData>,
              std::weak_ptr<core::gateway::IQelCoreApiAdapter> coreAdapter) override {
        ++initCount;
        this->coreAdapter = std::move(coreAdapter);
    }
    bool Start() override {
        ++startCount;
        return startResult;
    }
    void Stop() override { ++stopCount; }
    void SendHeartBeat() override { ++heartBeatCount; }
    uint32_t GetTxCount() const override { return txCount; }
    uint32_t GetRxCount() const override { return rxCount; }
    uint32_t GetSubscriberCount() const override { return subscriberCount; }
    void ResetCounters() override {
        ++resetCount;
        txCount = 0;
        rxCount = 0;
    }

    bool startResult = true;
    int initCount = 0;
    int startCount = 0;
    int stopCount = 0;
    int heartBeatCount = 0;
    int resetCount = 0;
    uint32_t txCount = 0;
    uint32_t rxCount = 0;
    uint32_t subscriberCount = 0;
    std::weak_ptr<core::gateway::IQelCoreApiAdapter> coreAdapter;
};

}  // namespace qel::test
