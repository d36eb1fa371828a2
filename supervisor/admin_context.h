// What the administration tasks (network changes, graphics installation and reset, factory reset,
// debug package, log level, configuration upload) need of the supervisor around them: its mode,
// which doubles as the busy flag of these tasks, the graphics project information, and the
// administration page's connections, one of which sent the request that runs the task.
//
// Messages go out as a type code and a JSON payload, the form of the administration protocol's
// text frames; the server fills in the type key.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "supervisor/supervisor_mode.h"

namespace qel::supervisor {

struct AdminMessage {
    uint8_t type = 0;
    nlohmann::json payload = nlohmann::json::object();
};

// Type codes of the messages the tasks send.
namespace admin_message {
constexpr uint8_t kInfo = 0x11;
constexpr uint8_t kCurrentNetworkSettings = 0x21;
constexpr uint8_t kGraphicsInfo = 0x40;
constexpr uint8_t kPreviousGraphicsInfo = 0x43;
constexpr uint8_t kDebugPackageResult = 0x73;
constexpr uint8_t kConfiguration = 0x80;
constexpr uint8_t kConfigurationUnitInfo = 0x90;
}  // namespace admin_message

class IAdminContext {
public:
    virtual ~IAdminContext() = default;

    virtual SupervisorMode GetMode() const = 0;
    // Stores the mode and announces it to every client.
    virtual void SetMode(SupervisorMode mode) = 0;

    // The installed package's project information and the one kept by the last factory reset;
    // null when missing or unreadable.
    virtual nlohmann::json GetGraphicsProjectInfo() const = 0;
    virtual nlohmann::json GetPreviousGraphicsProjectInfo() const = 0;
    virtual void SetPreviousGraphicsProjectInfo(const std::string& text) = 0;

    // To the client that sent the request, when it is still connected.
    virtual void SendToRequester(const AdminMessage& message) = 0;
    // To every connected client (the network settings to logged-in ones only).
    virtual void Broadcast(const AdminMessage& message) = 0;
};

// The Info message (0x11): a result code and two texts.
inline AdminMessage MakeInfoMessage(uint8_t code, const std::string& payload = std::string(),
                                    const std::string& payloadAdditional = std::string()) {
    AdminMessage message{admin_message::kInfo, nlohmann::json::object()};
    message.payload["infoMessage"] = code;
    message.payload["payload"] = payload;
    message.payload["payloadAdditional"] = payloadAdditional;
    return message;
}

// Sets a task's mode for as long as it lives and DEFAULT again when it goes, also when the task
// ends by an exception. Make one only after checking that the mode is DEFAULT.
class ModeScope {
public:
    ModeScope(IAdminContext& context, SupervisorMode mode) : _context(context) { _context.SetMode(mode); }
    ~ModeScope();
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;

private:
    IAdminContext& _context;
};

}  // namespace qel::supervisor
