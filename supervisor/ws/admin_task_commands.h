// The administration tasks as commands of the WebSocket server: network changes, graphics package
// upload, USB installation and reset, factory reset, debug package, log level and configuration
// upload. Each runs its task with a WsAdminContext: the supervisor's mode and graphics project
// information, and the server's clients, the one that sent the request being the requester.
#pragma once

#include <functional>
#include <memory>

#include "supervisor/admin_context.h"
#include "supervisor/ws/binary_upload_firmware_message.h"
#include "supervisor/ws/binary_upload_graphics_message.h"
#include "supervisor/ws/configuration/binary_upload_configuration_message.h"
#include "supervisor/ws/supervisor_command.h"
#include "supervisor/ws/ws_client.h"
#include "supervisor/ws/ws_messages.h"

namespace qel::supervisor::ws {

class WsAdminContext : public IAdminContext {
public:
    WsAdminContext(std::shared_ptr<SupervisorWebsocket> websocket, std::shared_ptr<Supervisor> supervisor,
                   std::shared_ptr<WsClient> requester);

    // Runs `task` with the context of a request from `socket`; nothing when the server or the
    // supervisor is gone.
    static void Run(const std::weak_ptr<SupervisorWebsocket>& websocket, const std::weak_ptr<Supervisor>& supervisor,
                    const Socket& socket, const std::function<void(WsAdminContext&)>& task);

    SupervisorMode GetMode() const override;
    void SetMode(SupervisorMode mode) override;
    nlohmann::json GetGraphicsProjectInfo() const override;
    nlohmann::json GetPreviousGraphicsProjectInfo() const override;
    void SetPreviousGraphicsProjectInfo(const std::string& text) override;
    void SendToRequester(const AdminMessage& message) override;
    void Broadcast(const AdminMessage& message) override;

    SupervisorWebsocket& Websocket() const { return *_websocket; }
    Supervisor& GetSupervisor() const { return *_supervisor; }

private:
    std::shared_ptr<SupervisorWebsocket> _websocket;
    std::shared_ptr<Supervisor> _supervisor;
    std::shared_ptr<WsClient> _requester;
};

// A command whose message is handed, with the request's context, to Run.
template <typename TMessage, typename TRawMessage = WsRawMessage>
class AdminTaskCommand : public SupervisorCommand<TMessage, TRawMessage> {
public:
    using SupervisorCommand<TMessage, TRawMessage>::SupervisorCommand;

    void Execute(const TRawMessage& raw) final {
        if (this->_websocket.expired() || this->_supervisor.expired()) {
            return;
        }
        const std::unique_ptr<TMessage> message = this->GetMessage(raw);
        if (!message) {
            return;
        }
        WsAdminContext::Run(this->_websocket, this->_supervisor, raw.client,
                            [&](WsAdminContext& context) { Run(context, *message, raw); });
    }

protected:
    virtual void Run(WsAdminContext& context, const TMessage& message, const TRawMessage& raw) = 0;
};

#define QEL_SUPERVISOR_ADMIN_TASK(Name, Message, Raw)                                          \
    class Name : public AdminTaskCommand<Message, Raw> {                                       \
    public:                                                                                    \
        using AdminTaskCommand::AdminTaskCommand;                                              \
                                                                                               \
    protected:                                                                                 \
        void Run(WsAdminContext& context, const Message& message, const Raw& raw) override;    \
    };

QEL_SUPERVISOR_ADMIN_TASK(ChangeWifiSettingsCommand, ChangeWifiSettingsMessage, WsRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(ChangeEthernetSettingsCommand, ChangeEthernetSettingsMessage, WsRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(UsbUploadGraphicsCommand, UsbUploadGraphicsMessage, WsRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(ResetGraphicsCommand, ResetGraphicsMessage, WsRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(FactoryResetCommand, FactoryResetMessage, WsRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(BundleDebugPackageCommand, BundleDebugPackageMessage, WsRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(SetLogLevelCommand, SetLogLevelMessage, WsRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(BinaryUploadGraphicsCommand, BinaryUploadGraphicsMessage, WsBinaryRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(BinaryUploadFirmwareCommand, BinaryUploadFirmwareMessage, WsBinaryRawMessage)
QEL_SUPERVISOR_ADMIN_TASK(BinaryUploadConfigurationCommand, BinaryUploadConfigurationMessage, WsBinaryRawMessage)

#undef QEL_SUPERVISOR_ADMIN_TASK

}  // namespace qel::supervisor::ws
