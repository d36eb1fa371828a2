// An in-memory bus interface for unit tests: records what is handed to SendRawMessage, lets a test
// set the parser registry as Init would, and reports counters the test chooses.
#pragma once

#include "core/icommunicator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::test {

class FakeCommunicator : public core::ICommunicator {
public:
    void Init(const std::string& interfaceName, std::weak_ptr<ParsingHandler> parsingHandler,
              std::weak_ptr<CommandHandler> commandHandler, std::weak_ptr<core::ServiceProvider> serviceProvider,
              std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo) override;
    void Stop() override;
    void SendRawMessage(std::unique_ptr<core::n2k::CanRawMessage> message) override;
    std::shared_ptr<core::PacedQueue> GetPacedQueue() override;
    uint8_t GetSourceAddress() const override;
    uint64_t GetIsoName() const override { return _isoName; }
    uint32_t GetRxFrameCount() const override;
    uint32_t GetTxFrameCount() const override;
    uint32_t GetTxQueueSize() const override;
    uint32_t GetRxQueueSize() const override;
    uint32_t GetSentMessageCount() const override;
    uint32_t GetQueuedMessageCount() const override;
    bool IsAddressClaimed() const override;
    void ResetMessageCounters() override;

    // What Init does to the parser registry, without the rest of Init.
    void SetParsingHandler(std::weak_ptr<ParsingHandler> parsingHandler);

    // Every message handed to SendRawMessage, in order (null messages are recorded as given).
    const std::vector<std::unique_ptr<core::n2k::CanRawMessage>>& Sent() const { return _sent; }
    void ClearSent() { _sent.clear(); }

    // Init's arguments, as last given.
    int InitCount() const { return _initCount; }
    const std::string& InterfaceName() const { return _interfaceName; }
    std::weak_ptr<CommandHandler> CommandHandlerGiven() const { return _commandHandler; }
    std::weak_ptr<core::ServiceProvider> ServiceProviderGiven() const { return _serviceProvider; }
    std::weak_ptr<core::ProductionData> ProductionDataGiven() const { return _productionData; }
    int StopCount() const { return _stopCount; }

    // Values the getters report.
    void SetPacedQueue(std::shared_ptr<core::PacedQueue> queue) { _pacedQueue = std::move(queue); }
    void SetSourceAddress(uint8_t address) { _sourceAddress = address; }
    void SetIsoName(uint64_t name) { _isoName = name; }
    void SetAddressClaimed(bool claimed) { _addressClaimed = claimed; }
    void SetFrameCounts(uint32_t rx, uint32_t tx) { _rxFrames = rx; _txFrames = tx; }
    void SetQueueSizes(uint32_t rx, uint32_t tx) { _rxQueue = rx; _txQueue = tx; }
    void SetQueuedMessageCount(uint32_t count) { _queuedMessages = count; }

private:
    std::vector<std::unique_ptr<core::n2k::CanRawMessage>> _sent;
    int _initCount = 0;
    int _stopCount = 0;
    std::string _interfaceName;
    std::weak_ptr<CommandHandler> _commandHandler;
    std::weak_ptr<core::ServiceProvider> _serviceProvider;
    std::weak_ptr<core::ProductionData> _productionData;
    std::shared_ptr<core::PacedQueue> _pacedQueue;
    uint8_t _sourceAddress = 0;
    uint64_t _isoName = 0;
    bool _addressClaimed = false;
    uint32_t _rxFrames = 0;
    uint32_t _txFrames = 0;
    uint32_t _rxQueue = 0;
    uint32_t _txQueue = 0;
    uint32_t _sentMessages = 0;
    uint32_t _queuedMessages = 0;
};

}  // namespace qel::test
