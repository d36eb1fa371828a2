// The maintenance functions of the administration page: the factory reset (graphics package,
// Wi-Fi and administrator password back to their delivered state), the debug package (the
// image's log collector) and the main daemon's log level.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "supervisor/admin_context.h"
#include "supervisor/graphics_package.h"
#include "supervisor/key_value_file.h"
#include "supervisor/network_settings.h"
#include "supervisor/qel/iqel_internal_api_client.h"
#include "supervisor/script_runner.h"

namespace qel::supervisor {

class Maintenance {
public:
    struct Paths {
        // Found on the search path; makes the debug package.
        std::string logCollector = "run_qel_log_collector.sh";
    };

    // What the page is told of a debug package or log-level change ("type" of message 0x73).
    static constexpr int kDebugPackageMade = 0;
    static constexpr int kDebugPackageFailed = 1;
    static constexpr int kLogLevelOne = 2;
    static constexpr int kLogLevelTwo = 4;
    static constexpr int kLogLevelZero = 6;
    static constexpr int kLogLevelNotRequested = 0;

    static constexpr std::chrono::milliseconds kDebugPackagePause{1000};

    Maintenance(Paths paths, std::shared_ptr<const ScriptRunner> runner,
                std::weak_ptr<IQelInternalApiClient> qelClient);

    // The factory reset. Resets the graphics package first and stops when that does not succeed
    // (the supervisor busy or the reset failing); then switches the Wi-Fi off and removes the
    // administrator password, whatever the Wi-Fi step's outcome. `removePassword` stores an empty
    // password and answers the requester; the key `passwordKey` of `supervisorSettings` is then
    // emptied once more. Every page is told when the kept previous package information changed.
    void FactoryReset(IAdminContext& context, const GraphicsPackage& graphics, const NetworkSettings& network,
                      const std::function<void()>& removePassword, const KeyValueFile& supervisorSettings,
                      const std::string& passwordKey = "adminpassword") const;

    // Runs the log collector and tells every page the result after a short pause.
    void BundleDebugPackage(IAdminContext& context) const;

    // Asks the main daemon for log level 1, 2 or, for any other value, 0, and tells every page.
    void SetLogLevel(IAdminContext& context, uint8_t level) const;

    static AdminMessage DebugPackageResult(int result);

private:
    Paths _paths;
    std::shared_ptr<const ScriptRunner> _runner;
    std::weak_ptr<IQelInternalApiClient> _qelClient;
};

}  // namespace qel::supervisor
