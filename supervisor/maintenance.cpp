#include "supervisor/maintenance.h"

#include <easylogging++.h>

#include <exception>
#include <utility>

namespace qel::supervisor {

using protocol::qel::api::internal::LogLevelType;

Maintenance::Maintenance(Paths paths, std::shared_ptr<const ScriptRunner> runner,
                         std::weak_ptr<IQelInternalApiClient> qelClient)
    : _paths(std::move(paths)), _runner(std::move(runner)), _qelClient(std::move(qelClient)) {}

AdminMessage Maintenance::DebugPackageResult(int result) {
    AdminMessage message{admin_message::kDebugPackageResult, nlohmann::json::object()};
    message.payload["type"] = result;
    return message;
}

void Maintenance::FactoryReset(IAdminContext& context, const GraphicsPackage& graphics, const NetworkSettings& network,
                               const std::function<void()>& removePassword, const KeyValueFile& supervisorSettings,
                               const std::string& passwordKey) const {
    LOG(INFO) << "User initiate a factory reset";
    const nlohmann::json installed = context.GetGraphicsProjectInfo();
    const std::string previousBefore = context.GetPreviousGraphicsProjectInfo().dump();

    if (graphics.Reset(context) != 0) {
        return;
    }
    context.SetPreviousGraphicsProjectInfo(installed.dump());

    try {
        network.ChangeWifi(context, WifiSettingsRequest());
    } catch (const std::exception& error) {
        // The Wi-Fi file holds DISABLED by now; only telling the page the new settings failed.
        LOG(ERROR) << "Factory reset: the Wi-Fi settings could not be shown: " << error.what();
    }

    if (removePassword) {
        removePassword();
    }
    supervisorSettings.Set(passwordKey, "");

    const nlohmann::json previousAfter = context.GetPreviousGraphicsProjectInfo();
    if (previousAfter.dump() != previousBefore) {
        AdminMessage message{admin_message::kPreviousGraphicsInfo, nlohmann::json::object()};
        message.payload["previousGraphicsInfo"] = previousAfter;
        context.Broadcast(message);
    }
}

void Maintenance::BundleDebugPackage(IAdminContext& context) const {
    // Made only when the collector ran to its end and said so; a collector that could not start
    // or was killed has made nothing.
    const int status = _runner->Run({_paths.logCollector});
    int result = kDebugPackageMade;
    if (status != 0) {
        LOG(ERROR) << "Error executing run_qel_log_collector.sh.";
        result = kDebugPackageFailed;
    }
    _runner->Sleep(kDebugPackagePause);
    context.Broadcast(DebugPackageResult(result));
}

void Maintenance::SetLogLevel(IAdminContext& context, uint8_t level) const {
    int result = kLogLevelNotRequested;
    if (const std::shared_ptr<IQelInternalApiClient> client = _qelClient.lock()) {
        switch (level) {
            case 1:
                client->SetLogLevel(LogLevelType::LOG_LEVEL_ONE);
                result = kLogLevelOne;
                break;
            case 2:
                client->SetLogLevel(LogLevelType::LOG_LEVEL_TWO);
                result = kLogLevelTwo;
                break;
            default:
                client->SetLogLevel(LogLevelType::LOG_LEVEL_ZERO);
                result = kLogLevelZero;
                break;
        }
    }
    context.Broadcast(DebugPackageResult(result));
}

}  // namespace qel::supervisor
