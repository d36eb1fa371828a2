#include "support/fake_communicator.h"

namespace qel::test {

void FakeCommunicator::Init(const std::string& interfaceName, std::weak_ptr<ParsingHandler> parsingHandler,
                            std::weak_ptr<CommandHandler> commandHandler,
                            std::weak_ptr<core::ServiceProvider> serviceProvider,
                            std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo&) {
    ++_initCount;
    _interfaceName = interfaceName.empty() ? "can0" : interfaceName;
    _parsingHandler = std::move(parsingHandler);
    _commandHandler = std::move(commandHandler);
    _serviceProvider = std::move(serviceProvider);
    _productionData = std::move(productionData);
}

void FakeCommunicator::Stop() {
    ++_stopCount;
}

void FakeCommunicator::SendRawMessage(std::unique_ptr<core::n2k::CanRawMessage> message) {
    ++_sentMessages;
    _sent.push_back(std::move(message));
}

std::shared_ptr<core::PacedQueue> FakeCommunicator::GetPacedQueue() {
    return _pacedQueue;
}

uint8_t FakeCommunicator::GetSourceAddress() const {
    return _sourceAddress;
}

uint32_t FakeCommunicator::GetRxFrameCount() const {
    return _rxFrames;
}

uint32_t FakeCommunicator::GetTxFrameCount() const {
    return _txFrames;
}

uint32_t FakeCommunicator::GetTxQueueSize() const {
    return _txQueue;
}

uint32_t FakeCommunicator::GetRxQueueSize() const {
    return _rxQueue;
}

uint32_t FakeCommunicator::GetSentMessageCount() const {
    return _sentMessages;
}

uint32_t FakeCommunicator::GetQueuedMessageCount() const {
    return _queuedMessages;
}

bool FakeCommunicator::IsAddressClaimed() const {
    return _addressClaimed;
}

void FakeCommunicator::ResetMessageCounters() {
    _sentMessages = 0;
    _queuedMessages = 0;
}

void FakeCommunicator::SetParsingHandler(std::weak_ptr<ParsingHandler> parsingHandler) {
    _parsingHandler = std::move(parsingHandler);
}

}  // namespace qel::test
