// The supervisor as the administration tasks see it, in memory: the mode, the graphics project
// information, and every message sent, in order, marked as sent to the requester or to all.
#pragma once

#include <string>
#include <vector>

#include "supervisor/admin_context.h"

namespace qel::test {

class FakeAdminContext : public supervisor::IAdminContext {
public:
    struct Sent {
        bool broadcast = false;
        supervisor::AdminMessage message;
    };

    supervisor::SupervisorMode GetMode() const override { return mode; }
    void SetMode(supervisor::SupervisorMode value) override {
        mode = value;
        modes.push_back(value);
        supervisor::AdminMessage announcement{0x10, nlohmann::json::object()};
        announcement.payload["mode"] = static_cast<unsigned>(value);
        sent.push_back({true, announcement});
    }
    nlohmann::json GetGraphicsProjectInfo() const override { return graphicsInfo; }
    nlohmann::json GetPreviousGraphicsProjectInfo() const override { return previousGraphicsInfo; }
    void SetPreviousGraphicsProjectInfo(const std::string& text) override {
        previousGraphicsInfo = nlohmann::json::parse(text, nullptr, false);
    }
    void SendToRequester(const supervisor::AdminMessage& message) override { sent.push_back({false, message}); }
    void Broadcast(const supervisor::AdminMessage& message) override { sent.push_back({true, message}); }

    // The messages of one type code, in order.
    std::vector<Sent> OfType(uint8_t type) const {
        std::vector<Sent> found;
        for (const Sent& each : sent) {
            if (each.message.type == type) {
                found.push_back(each);
            }
        }
        return found;
    }
    // The type codes of everything sent, in order.
    std::vector<int> Types() const {
        std::vector<int> types;
        for (const Sent& each : sent) {
            types.push_back(each.message.type);
        }
        return types;
    }

    supervisor::SupervisorMode mode = supervisor::SupervisorMode::DEFAULT;
    std::vector<supervisor::SupervisorMode> modes;
    nlohmann::json graphicsInfo;
    nlohmann::json previousGraphicsInfo;
    std::vector<Sent> sent;
};

}  // namespace qel::test
