// The daemon's road for the display bridge (the bus's service provider), for the system tests: the
// real Communicator on one CAN interface, the service-provider tracker it serves, and a core made
// of the real gateway, core message manager (with its service-provider, device-use and cyclic
// re-sync processors) and core communicator; a bus side that turns the core's re-syncs into bus
// requests, and a clients' side that prints what the clients would be told. The core's timers run as the daemon's
// do: message management every 50 ms, the one-second tick with its fifth-second and minute tags.
//
//   bridge_presence_node [--interface NAME] [--identity N] [--start-delay-ms MS] [--marker PATH]
//                        [--log-file PATH] [--trace]
//
// Prints, one line each on stdout (flushed):
//   "READY <pid>"                         once the link is initialised
//   "CLAIMED <address>"                   when the own address counts as claimed (again)
//   "UNCLAIMED <address>"                 when it stops counting as claimed
//   "CORE ServiceProvider available=<0|1> checksum=<hex> address=<n> unit=<n> service=<n>"
//   "CORE AllUnavailable" / "CORE ResetCache"
//                                         what the clients' side receives from the core
//   "BUS SYNC"                            the bus side received a re-sync, before it sends its requests
//   "STOPPED"                             after SIGINT, once the link has stopped
// Reads commands from stdin, one a line:
//   "sync <address>"                      queues the address for a sync request
//   "minute"                              posts a minute tick to the core at once
// SIGINT stops the link and ends the program with status 0.
#include "tests/support/stdin_lines.h"
#include "tests/support/tool_logging.h"
#include "base/gateway/adapter/core_adapter_message_parser.h"
#include "base/gateway/messages.h"
#include "base/product_info.h"
#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/signal.h"
#include "base/uv/timer.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_mfd_network_management_command.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/gateway/processors/resync_processor.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "core/production_data.h"
#include "core/service_provider.h"
#include "n2k/communicator.h"

#include <easylogging++.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace uv = qel::base::uv;
namespace msg = qel::base::gateway::messages;
namespace core = qel::core;
using qel::base::gateway::TypeNameOf;

namespace {

void Print(const std::string& line) {
    std::cout << line << std::endl;
}

// The bus side of the gateway, as far as re-syncs go.
class BusSide : public core::gateway::IQelCoreApiAdapter {
public:
    BusSide(std::weak_ptr<core::gateway::IQelCoreGateway> gateway, std::weak_ptr<core::ICommunicator> bus)
        : IQelCoreApiAdapter(std::move(gateway)) {
        _adapterId = core::gateway::kN2kAdapterId;
        _AddMessageType<msg::RequestN2kSync>();
        _parser.AddProcessor<core::n2k::gateway::processors::ResyncProcessor>(TypeNameOf<msg::RequestN2kSync>(),
                                                                              std::move(bus));
    }

    void Receive(std::shared_ptr<msg::IQelCoreMessage> message) override {
        Print("BUS SYNC");
        _parser.ProcessMessage(message);
    }

private:
    core::gateway::CoreAdapterMessageParser _parser;
};

// Stands for the web and API sides: prints what they would pass on to the clients.
class ClientsSide : public core::gateway::IQelCoreApiAdapter {
public:
    explicit ClientsSide(std::weak_ptr<core::gateway::IQelCoreGateway> gateway)
        : IQelCoreApiAdapter(std::move(gateway)) {
        _adapterId = core::gateway::kWebsocketAdapterId;
        _AddMessageType<msg::ServiceProviderMessage>();
        _AddMessageType<msg::SetAllMFDChannelsUnavailable>();
        _AddMessageType<msg::ResetCache>();
    }

    void Receive(std::shared_ptr<msg::IQelCoreMessage> message) override {
        if (const auto provider = std::dynamic_pointer_cast<msg::ServiceProviderMessage>(message)) {
            std::ostringstream line;
            line << "CORE ServiceProvider available=" << (provider->available ? 1 : 0) << " checksum=" << std::hex
                 << provider->configurationChecksum << std::dec
                 << " address=" << static_cast<unsigned>(provider->sourceAddress)
                 << " unit=" << static_cast<unsigned>(provider->sourceUnit)
                 << " service=" << static_cast<unsigned>(provider->serviceByte);
            Print(line.str());
        } else if (std::dynamic_pointer_cast<msg::SetAllMFDChannelsUnavailable>(message)) {
            Print("CORE AllUnavailable");
        } else if (std::dynamic_pointer_cast<msg::ResetCache>(message)) {
            Print("CORE ResetCache");
        }
    }
};

struct Options {
    std::string interfaceName = "vcan0";
    uint32_t identity = 0;
    long startDelayMs = 5000;
    std::string marker = "/tmp/bridge-presence-node/is_not_used";
    std::string logFile;
    bool trace = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace") {
            options.trace = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--interface") {
            options.interfaceName = value;
        } else if (arg == "--identity") {
            options.identity = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (arg == "--start-delay-ms") {
            options.startDelayMs = std::strtol(value.c_str(), nullptr, 0);
        } else if (arg == "--marker") {
            options.marker = value;
        } else if (arg == "--log-file") {
            options.logFile = value;
        } else {
            return false;
        }
    }
    return true;
}

void ConfigureLogging(const Options& options) {
    qel::test::ConfigureToolLogging(options.logFile, options.trace);
}

class Node {
public:
    explicit Node(const Options& options) : _options(options) {}

    void Run() {
        _productionData =
            std::make_shared<core::ProductionData>(_productInfo, "/tmp/bridge-presence-node-production-data.json");
        _productionData->serialNumber = _options.identity;

        _BuildCore();

        qel::n2k::CanHandlerOptions canOptions;
        canOptions.startDelay = std::chrono::milliseconds(_options.startDelayMs);
        _communicator = std::make_shared<qel::n2k::Communicator>(canOptions);
        _busSide = std::make_shared<BusSide>(_gateway, _communicator);
        _gateway->AddAdapter(_busSide);
        _gateway->AddAdapter(std::make_shared<ClientsSide>(_gateway));
        _serviceProvider = std::make_shared<core::ServiceProvider>(_communicator, _busSide);

        _parsers->RegisterParser<core::n2k::NmeaAddressClaimParser>();
        _parsers->RegisterParser<core::n2k::NmeaIsoCommandedAddressParser>();
        _parsers->RegisterParser<core::n2k::NmeaIsoRequestParser>();
        _parsers->RegisterParser<core::n2k::ArveloBootloadingMessageParser>();
        _parsers->RegisterParser<core::n2k::ArveloMfdNetworkManagementParser>();
        _commands->RegisterCommand<core::n2k::ArveloMfdNetworkManagementCommand>(
            std::weak_ptr<core::gateway::IQelCoreApiAdapter>(_busSide));
        _communicator->Init(_options.interfaceName, _parsers, _commands, _serviceProvider, _productionData,
                            _productInfo);

        const auto loop = uv::Loop::GetDefault();
        _signal = loop->Resource<uv::Signal>();
        _signal->OnSignal([this](int) { _Stop(); });
        _signal->Start(SIGINT);
        _watch = _StartTimer(std::chrono::milliseconds(20), std::chrono::milliseconds(20), [this] { _Watch(); });
        _messageManagement = _StartTimer(std::chrono::milliseconds(20), std::chrono::milliseconds(50), [this] {
            _manager->RunFifo();
            _gateway->RunFifo();
        });
        _tick = _StartTimer(std::chrono::seconds(1), std::chrono::seconds(1), [this] { _Tick(); });
        // End of input leaves the program running until SIGINT.
        _input = std::make_unique<qel::test::StdinLines>(loop, [this](const std::string& line) { _Command(line); });
        Print("READY " + std::to_string(getpid()));
        loop->Run();
        Print("STOPPED");
    }

private:
    // The daemon's core message manager, which makes the service-provider, device-use and cyclic
    // re-sync processors and their routing slips.
    void _BuildCore() {
        _gateway = std::make_shared<core::gateway::QelCoreGateway>();
        _manager = std::make_shared<core::CoreMessageManager>("/tmp/bridge-presence-node-signal-info.json",
                                                              _options.marker);
        _coreCommunicator->SetCoreMessageManager(_manager);
        _manager->Init(nullptr, nullptr, _coreCommunicator, nullptr, _coreServiceProvider, {});
        _gateway->SetCoreMessageManager(_manager);
    }

    std::shared_ptr<uv::Timer> _StartTimer(std::chrono::milliseconds first, std::chrono::milliseconds repeat,
                                           std::function<void()> handler) {
        auto timer = uv::Loop::GetDefault()->Resource<uv::Timer>();
        timer->OnTimer(std::move(handler));
        timer->Start(first, repeat);
        return timer;
    }

    void _PostTick(uint8_t tag) {
        auto timer = std::make_shared<msg::TimerEventMessage>();
        timer->periodTag = tag;
        _coreCommunicator->Send(timer);
    }

    // The core's one-second tick: every second, every fifth second, every sixtieth second. Each is
    // logged as it is posted, so that the test can tell which checks of the core saw which time.
    void _Tick() {
        ++_seconds;
        LOG(DEBUG) << "Second tick " << _seconds;
        _PostTick(msg::TimerEventMessage::kEverySecond);
        if (_seconds % 5 == 0) {
            _PostTick(msg::TimerEventMessage::kEveryFifthSecond);
        }
        if (_seconds % 60 == 0) {
            _PostTick(msg::TimerEventMessage::kEveryMinute);
        }
    }

    void _Watch() {
        const bool claimed = _communicator->IsAddressClaimed();
        const uint8_t address = _communicator->GetSourceAddress();
        if (claimed != _claimed || (claimed && address != _address)) {
            _claimed = claimed;
            _address = address;
            Print(std::string(claimed ? "CLAIMED " : "UNCLAIMED ") + std::to_string(address));
        }
    }

    void _Command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "sync") {
            unsigned address = 0;
            if (!(in >> address) || address > 255) {
                Print("ERROR bad sync command");
                return;
            }
            _serviceProvider->AddToSyncQueue(static_cast<uint8_t>(address));
        } else if (verb == "minute") {
            _PostTick(msg::TimerEventMessage::kEveryMinute);
        } else if (!verb.empty()) {
            Print("ERROR unknown command " + verb);
        }
    }

    void _Stop() {
        _communicator->Stop();
        for (const auto& handle :
             {std::static_pointer_cast<uv::Handle>(_signal), std::static_pointer_cast<uv::Handle>(_watch),
              std::static_pointer_cast<uv::Handle>(_messageManagement), std::static_pointer_cast<uv::Handle>(_tick)}) {
            if (handle && !handle->Closing()) {
                handle->Close();
            }
        }
        if (_input) {
            _input->Close();
        }
        uv::Loop::GetDefault()->Stop();
    }

    Options _options;
    qel::base::ProductInfo _productInfo;
    std::shared_ptr<core::ProductionData> _productionData;
    std::shared_ptr<core::ICommunicator::ParsingHandler> _parsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    std::shared_ptr<core::ICommunicator::CommandHandler> _commands =
        std::make_shared<core::ICommunicator::CommandHandler>(_parsers);
    std::shared_ptr<qel::n2k::Communicator> _communicator;
    std::shared_ptr<core::ServiceProvider> _serviceProvider;
    std::shared_ptr<core::gateway::QelCoreGateway> _gateway;
    std::shared_ptr<core::CoreMessageManager> _manager;
    std::shared_ptr<core::CoreCommunicator> _coreCommunicator = std::make_shared<core::CoreCommunicator>();
    std::shared_ptr<core::CoreServiceProvider> _coreServiceProvider = std::make_shared<core::CoreServiceProvider>();
    std::shared_ptr<BusSide> _busSide;
    std::shared_ptr<uv::Signal> _signal;
    std::shared_ptr<uv::Timer> _watch;
    std::shared_ptr<uv::Timer> _messageManagement;
    std::shared_ptr<uv::Timer> _tick;
    std::unique_ptr<qel::test::StdinLines> _input;
    uint32_t _seconds = 0;
    bool _claimed = false;
    uint8_t _address = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << "usage: bridge_presence_node [--interface NAME] [--identity N] [--start-delay-ms MS] "
                     "[--marker PATH] [--log-file PATH] [--trace]"
                  << std::endl;
        return 2;
    }
    ConfigureLogging(options);
    Node node(options);
    node.Run();
    return 0;
}
