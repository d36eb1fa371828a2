#include "supervisor/ws/admin_task_commands.h"

#include <easylogging++.h>

#include <utility>

#include "supervisor/supervisor.h"
#include "supervisor/ws/admin_password_change_command.h"
#include "supervisor/ws/configuration/configuration_upload.h"
#include "supervisor/ws/supervisor_websocket.h"

namespace qel::supervisor::ws {

WsAdminContext::WsAdminContext(std::shared_ptr<SupervisorWebsocket> websocket, std::shared_ptr<Supervisor> supervisor,
                               std::shared_ptr<WsClient> requester)
    : _websocket(std::move(websocket)), _supervisor(std::move(supervisor)), _requester(std::move(requester)) {}

void WsAdminContext::Run(const std::weak_ptr<SupervisorWebsocket>& websocket,
                         const std::weak_ptr<Supervisor>& supervisor, const Socket& socket,
                         const std::function<void(WsAdminContext&)>& task) {
    std::shared_ptr<SupervisorWebsocket> server = websocket.lock();
    std::shared_ptr<Supervisor> owner = supervisor.lock();
    if (!server || !owner) {
        return;
    }
    std::shared_ptr<WsClient> requester = server->FindClient(socket);
    WsAdminContext context(std::move(server), std::move(owner), std::move(requester));
    task(context);
}

SupervisorMode WsAdminContext::GetMode() const {
    return _supervisor->GetMode();
}

void WsAdminContext::SetMode(SupervisorMode mode) {
    _supervisor->SetMode(mode);
}

nlohmann::json WsAdminContext::GetGraphicsProjectInfo() const {
    return _supervisor->GetGraphicsProjectInfo();
}

nlohmann::json WsAdminContext::GetPreviousGraphicsProjectInfo() const {
    return _supervisor->GetPreviousGraphicsProjectInfo();
}

void WsAdminContext::SetPreviousGraphicsProjectInfo(const std::string& text) {
    _supervisor->SetPreviousGraphicsProjectInfo(text);
}

void WsAdminContext::SendToRequester(const AdminMessage& message) {
    const WsRawMessage raw(message.type, message.payload);
    _websocket->SendToClient(&raw, _requester.get());
}

void WsAdminContext::Broadcast(const AdminMessage& message) {
    const WsRawMessage raw(message.type, message.payload);
    _websocket->Broadcast(&raw);
}

void ChangeWifiSettingsCommand::Run(WsAdminContext& context, const ChangeWifiSettingsMessage& message,
                                    const WsRawMessage& /*raw*/) {
    WifiSettingsRequest request;
    request.wifiMode = message.wifiMode;
    request.hotspotSsid = message.hotspotSsid;
    request.hotspotKey = message.hotspotKey;
    request.clientSsid = message.clientSsid;
    request.clientKey = message.clientKey;
    request.clientSsidHidden = message.clientSsidHidden;
    context.GetSupervisor().GetNetworkSettings().ChangeWifi(context, request);
}

void ChangeEthernetSettingsCommand::Run(WsAdminContext& context, const ChangeEthernetSettingsMessage& message,
                                        const WsRawMessage& /*raw*/) {
    context.GetSupervisor().GetNetworkSettings().ChangeEthernet(context, message.mode);
}

void BinaryUploadGraphicsCommand::Run(WsAdminContext& context, const BinaryUploadGraphicsMessage& message,
                                      const WsBinaryRawMessage& /*raw*/) {
    context.GetSupervisor().GetGraphicsPackage().Install(context, message.data);
}

void UsbUploadGraphicsCommand::Run(WsAdminContext& context, const UsbUploadGraphicsMessage& /*message*/,
                                   const WsRawMessage& /*raw*/) {
    Supervisor& supervisor = context.GetSupervisor();
    supervisor.GetGraphicsPackage().InstallFromUsb(context, supervisor.GetUsbGraphicsPath());
}

void ResetGraphicsCommand::Run(WsAdminContext& context, const ResetGraphicsMessage& /*message*/,
                               const WsRawMessage& /*raw*/) {
    context.GetSupervisor().GetGraphicsPackage().Reset(context);
}

void BinaryUploadFirmwareCommand::Run(WsAdminContext& /*context*/, const BinaryUploadFirmwareMessage& message,
                                      const WsBinaryRawMessage& /*raw*/) {
    // The unit's firmware is not upgraded through the administration page.
    LOG(INFO) << "Firmware upload of " << message.data.size() << " bytes received; firmware upgrades are not supported.";
}

void FactoryResetCommand::Run(WsAdminContext& context, const FactoryResetMessage& /*message*/,
                              const WsRawMessage& raw) {
    Supervisor& supervisor = context.GetSupervisor();
    const std::weak_ptr<SupervisorWebsocket> websocket = context.Websocket().weak_from_this();
    const std::weak_ptr<Supervisor> owner = supervisor.weak_from_this();
    supervisor.GetMaintenance().FactoryReset(
        context, supervisor.GetGraphicsPackage(), supervisor.GetNetworkSettings(),
        [&] { AdminPasswordChangeCommand(websocket, owner).DoExecute(raw, AdminPasswordChangeMessage{}); },
        supervisor.GetSupervisorSettings(), kAdminPasswordKey);
}

void BundleDebugPackageCommand::Run(WsAdminContext& context, const BundleDebugPackageMessage& /*message*/,
                                    const WsRawMessage& /*raw*/) {
    context.GetSupervisor().GetMaintenance().BundleDebugPackage(context);
}

void SetLogLevelCommand::Run(WsAdminContext& context, const SetLogLevelMessage& message, const WsRawMessage& /*raw*/) {
    context.GetSupervisor().GetMaintenance().SetLogLevel(context, message.logLevel);
}

void BinaryUploadConfigurationCommand::Run(WsAdminContext& context, const BinaryUploadConfigurationMessage& message,
                                           const WsBinaryRawMessage& /*raw*/) {
    Supervisor& supervisor = context.GetSupervisor();
    const std::weak_ptr<ArveloConfigurationManager> manager = supervisor.GetConfigurationManager();
    ConfigurationUpload(supervisor.GetConfigurationDirectory())
        .Handle(context, message.data.data(), message.data.size(), [manager] {
            const std::shared_ptr<ArveloConfigurationManager> locked = manager.lock();
            return locked ? locked->GetBootloaderInformation()
                          : std::vector<::protocol::qel::api::internal::BootloadingReply>();
        });
}

}  // namespace qel::supervisor::ws
