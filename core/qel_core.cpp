#include "core/qel_core.h"

#include <easylogging++.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "base/gateway/timer_event_message.h"
#include "base/json_reader.h"
#include "base/semantic_version.h"
#include "base/system_time_provider.h"
#include "core/api/gateway/qel_core_grpc_adapter.h"
#include "core/api/gateway/qel_internal_api_adapter.h"
#include "core/api/grpc/internal/internal_api_endpoint.h"
#include "core/api/grpc/public/api_end_point.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/isettings.h"
#include "core/izero_conf_handler.h"
#include "core/settings_reader.h"
#include "core/ws/arvelo_io_status_service.h"
#include "core/n2k/gateway/qel_core_n2k_adapter.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/qel_command_line.h"
#include "core/service_provider.h"
#include "core/ws/gateway/qel_core_websocket_adapter.h"
#include "core/ws/websocket.h"
#include "core/zero_conf_exception.h"

namespace qel::core {

namespace {

// The graphics package's pages understand the heartbeat from this web version on (exclusive).
const base::SemanticVersion kLastWebVersionWithoutHeartBeat(1, 6, 0);

}  // namespace

// In all, then per address: tokens a second and burst; the addresses kept.
base::StrangerBudget::Policy QelCore::ConnectionsPolicy() {
    return base::StrangerBudget::Policy{64, 256, 20, 128, 8192};
}

base::StrangerBudget::Policy QelCore::PageBroadcastsPolicy() {
    return base::StrangerBudget::Policy{50, 100, 25, 50, 8192};
}

QelCore::QelCore(std::shared_ptr<ICommunicator> communicator, std::shared_ptr<IZeroConfHandler> zeroConfHandler,
                 std::shared_ptr<ISettings> settings, QelCoreOptions options)
    : _loop(base::uv::Loop::GetDefault()),
      _connectionsBudget(std::make_shared<base::StrangerBudget>(ConnectionsPolicy())),
      _pageBroadcastsBudget(std::make_shared<base::StrangerBudget>(PageBroadcastsPolicy())),
      _communicator(std::move(communicator)),
      _zeroConfHandler(std::move(zeroConfHandler)),
      _settings(std::move(settings)) {
    _gateway = std::make_shared<gateway::QelCoreGateway>();
    _n2kAdapter = std::make_shared<n2k::gateway::QelCoreN2kAdapter>(_gateway);
    _grpcAdapter = std::make_shared<api::gateway::QelCoreGrpcAdapter>(_gateway);
    _internalAdapter = std::make_shared<api::gateway::QelInternalApiAdapter>(_gateway);
    _apiEndPoint = std::make_shared<api::ApiEndPoint>(_loop, options.apiHost);
    _internalEndPoint = std::make_shared<api::InternalApiEndPoint>(_loop);
    _apiPort = options.apiPort;
    _apiSettingsFile = options.apiSettingsFile;
    _internalApiPort = options.internalApiPort;
    _websocketAdapter = std::make_shared<ws::gateway::QelCoreWebsocketAdapter>(_gateway);
    _coreCommunicator = std::make_shared<CoreCommunicator>();
    _alertCollection = std::make_shared<NmeaAlertCollection>(_coreCommunicator);
    _dataItemsFile = options.dataItemsFile;
    _coreMessageManager = std::make_shared<CoreMessageManager>(options.signalInfoFile, options.notUsedMarkerFile);
    _coreServiceProvider = std::make_shared<CoreServiceProvider>();
    if (options.websocket) {
        _websocket = std::move(options.websocket);
    } else {
        ws::Websocket::Options websocketOptions;
        websocketOptions.connections = _connectionsBudget;
        websocketOptions.broadcasts = _pageBroadcastsBudget;
        _websocket = std::make_shared<ws::Websocket>(_loop, std::move(websocketOptions));
    }
    _serviceProvider = std::make_shared<ServiceProvider>(_communicator, _n2kAdapter);
    _ioStatusService = std::make_shared<ws::ArveloIoStatusService>(_websocket, _serviceProvider, _communicator,
                                                                   std::make_shared<base::SystemTimeProvider>());
    _productInfo = base::GetProductInfo();
    _productionData = std::make_shared<ProductionData>(_productInfo, options.productionDataFile);
    _projectInfoService = std::make_shared<ProjectInfoService>(options.projectInfoFile);
    _loggerConfigurator = std::make_shared<LoggerConfigurator>(options.defaultLogFile, options.criticalLogFile);
}

QelCore::~QelCore() = default;

void QelCore::Init(int argc, char** argv) {
    QelCommandLine commandLine;
    try {
        commandLine = QelCommandLine::Parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cout << "error parsing options: " << e.what() << std::endl;
        std::exit(1);
    }
    if (commandLine.help) {
        std::cout << commandLine.helpText << std::endl;
        std::exit(0);
    }

    bool daemon = commandLine.daemon;
    pid_t pid = -1;
    if (daemon) {
        // Whatever is buffered would otherwise be written a second time by the child.
        std::cout.flush();
        std::fflush(nullptr);
        pid = fork();
        daemon = pid != -1;  // without a child the daemon stays in the foreground
    }
    if (commandLine.canGiven) {
        _canInterfaceName = commandLine.canInterfaceName;
    }
    if (daemon) {
        if (pid > 0) {
            _exit(0);
        }
        setsid();
        // The loop's kernel state (epoll, signal pipe) must not be shared with the parent's.
        _loop->Fork();
    }

    _loggerConfigurator->Configure();
    if (!commandLine.debug) {
        _loggerConfigurator->SetLevelEnabled(el::Level::Debug, false);
        _loggerConfigurator->ApplyConfiguration();
    }
    if (!commandLine.trace) {
        _loggerConfigurator->SetLevelEnabled(el::Level::Trace, false);
        _loggerConfigurator->ApplyConfiguration();
    }
    if (daemon) {
        _loggerConfigurator->SetStandardOutput(false);
        _loggerConfigurator->ApplyConfiguration();
    }
    if (commandLine.quiet) {
        _loggerConfigurator->SetStandardOutput(false);
        _loggerConfigurator->ApplyConfiguration();
    }
    LOG(DEBUG) << "Debug output enabled";
    LOG(TRACE) << "Trace output enabled";
    LOG(INFO) << "gRPC enabled";
}

bool QelCore::Run() {
    // The gateway knows the core manager before the public end point starts: its first channel
    // configuration request must not be dropped. The manager keeps messages until its Init.
    _gateway->SetCoreMessageManager(_coreMessageManager);
    const auto apiSettings = std::make_shared<base::JsonReader>(_apiSettingsFile);
    _apiEndPoint->CreateConfiguration(_grpcAdapter, _zeroConfHandler, apiSettings);
    _apiEndPoint->SetStrangerBudget(_connectionsBudget);
    _apiEndPoint->Start(_apiPort);
    _internalAdapter->Init(_internalEndPoint);
    _internalEndPoint->CreateConfiguration(_internalAdapter, _zeroConfHandler, apiSettings);
    _internalEndPoint->Start(_internalApiPort);

    if (_zeroConfHandler) {
        try {
            _zeroConfHandler->Start();
        } catch (const ZeroConfException& e) {
            LOG(ERROR) << e.what();
        }
    }

    _tickTimer = _CreateTimer(&QelCore::_timerEvent);
    _coreCommunicator->SetCoreMessageManager(_coreMessageManager);
    std::shared_ptr<ISettingsReader> settingsReader;
    if (_settings) {
        settingsReader = std::make_shared<SettingsReader>(_settings);
    }
    _coreMessageManager->Init(settingsReader, std::make_shared<MfdChannelCollection>(), _coreCommunicator, _alertCollection,
                              _coreServiceProvider, _zeroConfHandler);
    _n2kAdapter->Init(_communicator);
    _websocketAdapter->Init(_websocket, _settings);
    _grpcAdapter->AddCoreMessageTypes();
    _gateway->AddAdapter(_n2kAdapter);
    _gateway->AddAdapter(_grpcAdapter);
    _gateway->AddAdapter(_websocketAdapter);
    _gateway->AddAdapter(_internalAdapter);

    using std::chrono::milliseconds;
    _messageManagementTimer = _CreateTimer(&QelCore::_qelMessageManagement);
    if (_messageManagementTimer) {
        _messageManagementTimer->Start(milliseconds{kMessageManagementFirstMs}, milliseconds{kMessageManagementRepeatMs});
    }
    _settingsTimer = _CreateTimer(&QelCore::_settingsTimerEvent);
    _statisticsTimer = _CreateTimer(&QelCore::_updateStatistics);
    if (_tickTimer) {
        _tickTimer->Start(milliseconds{kTickMs}, milliseconds{kTickMs});
    }
    if (_settingsTimer) {
        _settingsTimer->Start(milliseconds{kSettingsFirstMs}, milliseconds{kSettingsRepeatMs});
    }
    if (_statisticsTimer) {
        _statisticsTimer->Start(milliseconds{kStatisticsMs}, milliseconds{kStatisticsMs});
    }
    _heartBeatTimer = _CreateTimer(&QelCore::_qelHeartBeatTimerEvent);
    if (_heartBeatTimer) {
        _heartBeatTimer->Start(milliseconds{kHeartBeatMs}, milliseconds{kHeartBeatMs});
    }
    _ioStatusTimer = _CreateTimer(&QelCore::_qelIoStatusServiceTimerEvent);
    if (_ioStatusTimer) {
        _ioStatusTimer->Start(milliseconds{kIoStatusFirstMs}, milliseconds{kIoStatusRepeatMs});
    }

    _n2kParsingHandler = std::make_shared<ICommunicator::ParsingHandler>();
    _n2kCommandHandler = std::make_shared<ICommunicator::CommandHandler>(_n2kParsingHandler);
    _wsParsingHandler = std::make_shared<ws::WsParsingHandler>();
    _wsCommandHandler = std::make_shared<ws::WsCommandHandler>(_wsParsingHandler);
    _productionData->ReadProductionDataFromNonVolatileMemory();
    _dataItemCollection = std::make_shared<NmeaDataItemCollection>(_serviceProvider, _websocket, _dataItemsFile);
    _dataItemCollection->LoadN2KDataDescriptionFile();
    _RegisterN2kParsers();
    _RegisterN2kCommands();

    // The link starts only now: every frame it receives finds the registries complete.
    if (_communicator) {
        _communicator->Init(_canInterfaceName, _n2kParsingHandler, _n2kCommandHandler, _serviceProvider,
                            _productionData, _productInfo);
    }
    _websocket->Init(_wsParsingHandler, _wsCommandHandler, _communicator, _serviceProvider, _settings, _ioStatusService, _dataItemCollection, _productionData,
                     _websocketAdapter);
    if (_settings) {
        _settings->Init(_websocket, _zeroConfHandler);
    }
    _grpcAdapter->Init(_apiEndPoint);

    if (!_websocket->Start()) {
        // Nothing started so far may outlive the failed start.
        Stop();
        return false;
    }
    return true;
}

void QelCore::Stop() {
    LOG(TRACE) << "QelCore::Stop()";
    // Both API servers shut down together, under one deadline, while the rest stops.
    const auto apiDeadline = _apiEndPoint->GraceDeadline();
    _apiEndPoint->BeginShutdown(apiDeadline);
    _internalEndPoint->BeginShutdown(apiDeadline);
    if (_zeroConfHandler) {
        _zeroConfHandler->Stop();
    }
    if (_communicator) {
        _communicator->Stop();
    }
    _websocket->Stop();
    // Both queues drain together once both servers are down; each stop then only joins its
    // polling thread and handles the last events.
    _apiEndPoint->ShutDownQueue();
    _internalEndPoint->ShutDownQueue();
    _apiEndPoint->Stop();
    _internalEndPoint->Stop();
    _StopTimers();
    if (_settings) {
        // What the pages wrote last reaches the storage before the process ends.
        _settings->Flush();
    }
    _loop->Stop();
}

void QelCore::_RegisterN2kParsers() {
    n2k::RegisterN2kParsers(*_n2kParsingHandler);
}

void QelCore::_RegisterN2kCommands() {
    n2k::N2kCommandCollaborators collaborators;
    collaborators.communicator = _communicator;
    collaborators.coreAdapter = _n2kAdapter;
    collaborators.serviceProvider = _serviceProvider;
    collaborators.productionData = _productionData;
    collaborators.websocket = _websocket;
    collaborators.ioStatusService = _ioStatusService;
    collaborators.dataItemCollection = _dataItemCollection;
    n2k::RegisterN2kCommands(*_n2kCommandHandler, collaborators);
}

void QelCore::_StopTimers() {
    for (const std::shared_ptr<base::uv::Timer>& timer :
         {_tickTimer, _statisticsTimer, _settingsTimer, _heartBeatTimer, _ioStatusTimer, _messageManagementTimer}) {
        if (!timer) {
            continue;
        }
        timer->Stop();
        if (!timer->Closing()) {
            timer->Close();
        }
    }
}

std::shared_ptr<base::uv::Timer> QelCore::_CreateTimer(void (QelCore::*handler)()) {
    std::shared_ptr<base::uv::Timer> timer = _loop->Resource<base::uv::Timer>();
    if (timer) {
        timer->OnTimer([this, handler] { (this->*handler)(); });
    }
    return timer;
}

void QelCore::_qelMessageManagement() {
    LOG(DEBUG) << "_qelMessageManagement";
    _coreMessageManager->RunFifo();
    _gateway->RunFifo();
}

void QelCore::_PostTimerEvent(uint8_t periodTag) {
    auto message = std::make_shared<base::gateway::messages::TimerEventMessage>();
    message->periodTag = periodTag;
    _coreCommunicator->Send(std::move(message));
}

void QelCore::_timerEvent() {
    using base::gateway::messages::TimerEventMessage;
    LOG(DEBUG) << "Core: _timerEvent running";
    ++_tickCount;
    _PostTimerEvent(TimerEventMessage::kEverySecond);
    if (_tickCount % 5 == 0) {
        LOG(DEBUG) << "TIMER five seconds";
        _PostTimerEvent(TimerEventMessage::kEveryFifthSecond);
    }
    if (_tickCount % 60 == 0) {
        LOG(DEBUG) << "Send minute event";
        _PostTimerEvent(TimerEventMessage::kEveryMinute);
        _tickCount = 0;
        _alertCollection->CyclicCheck();
    }
    if (_dataItemCollection) {
        _dataItemCollection->SendUpdates();
    }
}

void QelCore::_settingsTimerEvent() {
    if (_settings) {
        _settings->CheckGlobalSettings();
    }
}

void QelCore::_updateStatistics() {
    if (_communicator) {
        LOG(TRACE) << "Statistics: CAN (rx/proc/rem/rate); (" << _communicator->GetRxFrameCount() << "/"
                   << _communicator->GetQueuedMessageCount() << "/" << _communicator->GetRxQueueSize() << "/"
                   << _communicator->GetQueuedMessageCount() / 10 << ")";
        LOG(TRACE) << "Statistics: CAN (tx/proc/rem/rate); (" << _communicator->GetTxFrameCount() << "/"
                   << _communicator->GetSentMessageCount() << "/" << _communicator->GetTxQueueSize() << "/"
                   << _communicator->GetSentMessageCount() / 10 << ")";
    }
    LOG(TRACE) << "Statistics: WebSocket (rx/rate); (" << _websocket->GetRxCount() << "/"
               << _websocket->GetRxCount() / 10 << ")";
    LOG(TRACE) << "Statistics: WebSocket (tx/rate); (" << _websocket->GetTxCount() << "/"
               << _websocket->GetTxCount() / 10 << ")";
    LOG(TRACE) << "Statistics: WebSocket (Subscribers count); (" << _websocket->GetSubscriberCount() << ")";
    if (_communicator) {
        _communicator->ResetMessageCounters();
    }
    _websocket->ResetCounters();
}

void QelCore::_qelHeartBeatTimerEvent() {
    const nlohmann::json projectInfo = _projectInfoService->GetProjectInfo();
    LOG(DEBUG) << "IF qel web version > 1.6.0 send heart beat from QEL";
    if (!projectInfo.is_object()) {
        return;
    }
    const auto found = projectInfo.find("qelWebVersion");
    if (found == projectInfo.end() || !found->is_string()) {
        return;
    }
    const base::SemanticVersion webVersion = base::SemanticVersion::Parse(found->get<std::string>());
    LOG(DEBUG) << "QelWebVersion: " << webVersion.ToString();
    if (webVersion > kLastWebVersionWithoutHeartBeat) {
        LOG(DEBUG) << "Sending heartbeat to all ws clients";
        _websocket->SendHeartBeat();
    }
}

void QelCore::_qelIoStatusServiceTimerEvent() {
    LOG(DEBUG) << "Core: _qelIoStatusServiceTimerEvent";
    if (_ioStatusService) {
        _ioStatusService->CyclicCheck();
    }
}

}  // namespace qel::core
