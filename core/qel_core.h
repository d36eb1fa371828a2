// The spine of the main daemon: builds the core's components, reads the command line, wires the
// components together, runs the core timers and the main loop, and stops it all again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/logger_configurator.h"
#include "base/product_info.h"
#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "core/icommunicator.h"
#include "core/mfd_channel_collection.h"
#include "core/nmea_alert_collection.h"
#include "core/nmea_data_item_collection.h"
#include "core/processors/device_used_processor.h"
#include "core/production_data.h"
#include "core/project_info_service.h"
#include "core/ws/iwebsocket.h"

namespace qel::core {

struct CoreServiceProvider;
class ICoreCommunicator;
class ICoreMessageManager;
class ISettings;
class IZeroConfHandler;
class ServiceProvider;

namespace gateway {
class IQelCoreGateway;
}  // namespace gateway
namespace n2k::gateway {
class QelCoreN2kAdapter;
}  // namespace n2k::gateway
namespace api {
class ApiEndPoint;
class InternalApiEndPoint;
}  // namespace api
namespace api::gateway {
class QelCoreGrpcAdapter;
class QelInternalApiAdapter;
}  // namespace api::gateway
namespace ws {
class ArveloIoStatusService;
class IWebsocket;
namespace gateway {
class QelCoreWebsocketAdapter;
}  // namespace gateway
}  // namespace ws

// Where the core reads and writes; the daemon uses the defaults.
struct QelCoreOptions {
    std::string projectInfoFile = ProjectInfoService::kProjectInfoFile;
    std::string signalInfoFile = kSignalInfoFile;
    std::string productionDataFile = kProductionDataFilePath;
    // The graphics package's first-use marker, removed when the bus's service provider first shows up.
    std::string notUsedMarkerFile = processors::kNotUsedMarkerFile;
    // The data items' descriptions and the pages' match table.
    std::string dataItemsFile = kDataItemsFile;
    std::string defaultLogFile = LoggerConfigurator::kDefaultLogFile;
    std::string criticalLogFile = LoggerConfigurator::kCriticalLogFile;
    // The gRPC end points' configuration file, the public end point's address and port, and the
    // internal end point's port on localhost (0: any free one).
    std::string apiSettingsFile = "/var/lib/qel/graphics/configuration/api-settings.json";
    std::string apiHost = "0.0.0.0";
    uint16_t apiPort = 50051;
    uint16_t internalApiPort = 50052;
    // The web clients' server; null: the server on port 3000 of the default loop, given the core's
    // budgets.
    std::shared_ptr<ws::IWebsocket> websocket;
};

class QelCore {
public:
    // What strangers on the unit's network may make the daemon do, in all and by address, whatever
    // the number of addresses they use (base::StrangerBudget). New connections: shared by the pages'
    // port (every accepted socket, before its handshake) and the public API's (every accepted
    // connection); the internal API on localhost has none.
    static base::StrangerBudget::Policy ConnectionsPolicy();
    // Page requests that go to every page or to the bus (setting writes, channel commands, alert
    // orders, data-item bindings): each takes a unit before it is executed.
    static base::StrangerBudget::Policy PageBroadcastsPolicy();

    // Core timers: first firing and repeat, in milliseconds.
    static constexpr int kMessageManagementFirstMs = 20;
    static constexpr int kMessageManagementRepeatMs = 50;
    static constexpr int kTickMs = 1000;
    static constexpr int kSettingsFirstMs = 4000;
    static constexpr int kSettingsRepeatMs = 5000;
    static constexpr int kStatisticsMs = 20000;
    static constexpr int kHeartBeatMs = ws::IWebsocket::kHeartBeatMs;
    static constexpr int kIoStatusFirstMs = 20;
    static constexpr int kIoStatusRepeatMs = 15000;

    // Any of the three components may be absent (null); the core then runs without it.
    QelCore(std::shared_ptr<ICommunicator> communicator, std::shared_ptr<IZeroConfHandler> zeroConfHandler,
            std::shared_ptr<ISettings> settings, QelCoreOptions options = QelCoreOptions());
    ~QelCore();
    QelCore(const QelCore&) = delete;
    QelCore& operator=(const QelCore&) = delete;

    // Reads the command line (help and malformed lines end the process), detaches in daemon mode
    // and configures logging.
    void Init(int argc, char** argv);
    // Wires the components, starts the timers and runs the main loop. True once the loop has been
    // stopped; false when the web clients' server could not listen, after everything already started
    // has been stopped again.
    bool Run();
    // Stops the components, the timers and the loop, and writes the settings that wait to be
    // written; on the loop thread, any number of times.
    void Stop();

    const std::string& GetCanInterfaceName() const { return _canInterfaceName; }

protected:
    // The core timers' handlers (loop thread); protected so that tests drive them directly.
    void _qelMessageManagement();
    void _timerEvent();
    void _settingsTimerEvent();
    void _updateStatistics();
    void _qelHeartBeatTimerEvent();
    void _qelIoStatusServiceTimerEvent();

    // Fill the core's bus parser and command registries (once, before the link starts).
    void _RegisterN2kParsers();
    void _RegisterN2kCommands();

    std::shared_ptr<base::uv::Timer> _CreateTimer(void (QelCore::*handler)());
    void _PostTimerEvent(uint8_t periodTag);
    void _StopTimers();

    std::shared_ptr<base::uv::Loop> _loop;
    // The daemon's budgets, made here once and handed to every port that consults them.
    std::shared_ptr<base::StrangerBudget> _connectionsBudget;
    std::shared_ptr<base::StrangerBudget> _pageBroadcastsBudget;
    std::shared_ptr<base::uv::Timer> _tickTimer;
    std::shared_ptr<base::uv::Timer> _statisticsTimer;
    std::shared_ptr<base::uv::Timer> _settingsTimer;
    std::shared_ptr<base::uv::Timer> _heartBeatTimer;
    std::shared_ptr<base::uv::Timer> _ioStatusTimer;
    std::shared_ptr<base::uv::Timer> _messageManagementTimer;
    std::shared_ptr<ICommunicator> _communicator;
    std::shared_ptr<IZeroConfHandler> _zeroConfHandler;
    std::shared_ptr<ISettings> _settings;
    std::shared_ptr<gateway::IQelCoreGateway> _gateway;
    std::shared_ptr<n2k::gateway::QelCoreN2kAdapter> _n2kAdapter;
    std::shared_ptr<api::gateway::QelCoreGrpcAdapter> _grpcAdapter;
    std::shared_ptr<api::gateway::QelInternalApiAdapter> _internalAdapter;
    std::shared_ptr<api::ApiEndPoint> _apiEndPoint;
    std::shared_ptr<api::InternalApiEndPoint> _internalEndPoint;
    std::string _apiSettingsFile;
    uint16_t _apiPort;
    uint16_t _internalApiPort;
    std::shared_ptr<ws::gateway::QelCoreWebsocketAdapter> _websocketAdapter;
    std::shared_ptr<ICoreCommunicator> _coreCommunicator;
    std::shared_ptr<ICoreMessageManager> _coreMessageManager;
    std::shared_ptr<CoreServiceProvider> _coreServiceProvider;
    std::shared_ptr<ws::IWebsocket> _websocket;
    std::shared_ptr<ServiceProvider> _serviceProvider;
    base::ProductInfo _productInfo;
    std::shared_ptr<ProductionData> _productionData;  // refers to _productInfo
    std::shared_ptr<ICommunicator::ParsingHandler> _n2kParsingHandler;
    std::shared_ptr<ICommunicator::CommandHandler> _n2kCommandHandler;
    std::shared_ptr<ws::WsParsingHandler> _wsParsingHandler;
    std::shared_ptr<ws::WsCommandHandler> _wsCommandHandler;
    std::shared_ptr<ProjectInfoService> _projectInfoService;
    std::shared_ptr<NmeaAlertCollection> _alertCollection;
    std::shared_ptr<ws::ArveloIoStatusService> _ioStatusService;
    std::shared_ptr<NmeaDataItemCollection> _dataItemCollection;
    std::string _dataItemsFile;
    std::shared_ptr<LoggerConfigurator> _loggerConfigurator;
    int32_t _tickCount = 0;
    std::string _canInterfaceName;
};

}  // namespace qel::core
