// Fakes of the core gateway's interfaces for routing tests: adapters and core processors that record
// what reaches them, in one shared journal so that tests can check the order across all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/gateway/iqel_core_message.h"
#include "base/gateway/type_name.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/gateway/iqel_core_processor.h"

namespace qel::test {

// One event: a processor ran or an adapter received a message.
struct JournalEntry {
    std::string who;        // "processor 64", "adapter 5"
    const char* type;       // the message's type name as seen at that moment
    std::string requestId;  // the message's request id as seen at that moment
};
using Journal = std::vector<JournalEntry>;

// Who appears in the journal, in order.
inline std::vector<std::string> Who(const Journal& journal) {
    std::vector<std::string> who;
    for (const JournalEntry& entry : journal) {
        who.push_back(entry.who);
    }
    return who;
}

class FakeCoreProcessor : public core::gateway::IQelCoreProcessor {
public:
    using Action = std::function<void(core::gateway::QelCoreGatewayInternalMessage&)>;

    FakeCoreProcessor(uint16_t id, std::shared_ptr<Journal> journal, Action action = nullptr)
        : _id(id), _journal(std::move(journal)), _action(std::move(action)) {}

    std::string GetName() const override { return "fake processor " + std::to_string(_id); }

    void Execute(std::shared_ptr<core::gateway::QelCoreGatewayInternalMessage> message) override {
        if (_journal) {
            _journal->push_back({"processor " + std::to_string(_id), message->message->GetTypeName(),
                                 message->message->requestId});
        }
        if (_action) {
            _action(*message);
        }
    }

private:
    uint16_t _id;
    std::shared_ptr<Journal> _journal;
    Action _action;
};

class FakeAdapter : public core::gateway::IQelCoreApiAdapter {
public:
    FakeAdapter(std::weak_ptr<core::gateway::IQelCoreGateway> gateway, uint8_t id,
                std::initializer_list<base::gateway::TypeName> types, std::shared_ptr<Journal> journal)
        : IQelCoreApiAdapter(std::move(gateway)), _journal(std::move(journal)) {
        _adapterId = id;
        for (base::gateway::TypeName type : types) {
            _AddMessageType(type);
        }
    }

    void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override {
        if (_journal) {
            _journal->push_back(
                {"adapter " + std::to_string(static_cast<int>(_adapterId)), message->GetTypeName(), message->requestId});
        }
        if (onReceive) {
            onReceive(*message);
        }
    }

    std::function<void(base::gateway::messages::IQelCoreMessage&)> onReceive;

private:
    std::shared_ptr<Journal> _journal;
};

}  // namespace qel::test
