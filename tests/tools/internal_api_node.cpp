// The main daemon's internal gRPC end point on its own, for the Python tests that call it the way
// the supervisor does. It runs the real end point, internal adapter and core gateway; the core's
// processors are left out (messages pass the core unchanged) and the bus side is a printing adapter
// that can also post the modules' answers.
//
//   internal_api_node [--port N] [--frozen-clock]
//
// Port 0 (the default) lets the system choose. With --frozen-clock the clock of the client records
// (request rate, idle clean-up) stands still until the "advance" command moves it.
//
// Prints on stdout: "LISTENING <port>" once serving; "CORE <message> <json>" for every message that
// reaches the bus side; "CLIENTS <n>" for "clients" and "cleanup"; "LOGLEVEL debug=<0|1>
// trace=<0|1>" for "loglevel"; "ADVANCED" for "advance"; "POSTED" once an answer of "ack", "boot"
// or "graphics" has been routed (the core's round runs at once). Commands on stdin, one a line:
//   ack SA PACKAGE CODE   a module at SA acknowledges net-list package PACKAGE with CODE
//   boot SA               a module at SA sends its bootloader information
//   graphics              the graphics package was reloaded (reaches both sides)
//   advance SECONDS       moves the frozen clock a second at a time, the keep-alive check
//                         running after each
//   cleanup               runs the idle-client clean-up now
//   clients | loglevel    prints the count of client records | the default logger's switches
// End of input, SIGINT or SIGTERM stop it; it exits 0 after a clean shutdown, 2 when it cannot
// serve. Log lines of level info and above go to stderr as "<LEVEL> <message>".
#include <easylogging++.h>
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "base/gateway/messages.h"
#include "base/isystem_time.h"
#include "base/uv/loop.h"
#include "base/uv/signal.h"
#include "base/uv/timer.h"
#include "core/api/grpc/internal/internal_api_endpoint.h"
#include "core/core_message_manager.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/api/gateway/qel_internal_api_adapter.h"
#include "tests/support/stdin_lines.h"

namespace uv = qel::base::uv;
namespace msg = qel::base::gateway::messages;
using qel::base::gateway::TypeNameOf;

namespace {

void _Print(const std::string& line) {
    std::cout << line << std::endl;
}

std::string _Json(const google::protobuf::Message& message) {
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(message, &json, options);
    return json;
}

class FrozenClock : public qel::base::ISystemTime {
public:
    std::chrono::steady_clock::time_point Now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(_seconds.load()) + std::chrono::hours(1));
    }
    void Advance(long seconds) { _seconds += seconds; }

private:
    std::atomic<long> _seconds{0};
};

// The core without its processors: every message passes it unchanged.
class PassThroughMessageManager : public qel::core::CoreMessageManager {
    void _RegisterProcessors() override {}
};

// Stands in for the bus side: prints what reaches it and posts the modules' answers.
class BusAdapter : public qel::core::gateway::IQelCoreApiAdapter {
public:
    explicit BusAdapter(std::weak_ptr<qel::core::gateway::IQelCoreGateway> gateway)
        : IQelCoreApiAdapter(std::move(gateway)) {
        _adapterId = qel::core::gateway::kN2kAdapterId;
        _AddMessageType<msg::SetUnitId>();
        _AddMessageType<msg::NetListSetup>();
        _AddMessageType<msg::NetListPropertiesData>();
        _AddMessageType<msg::NetListSignalData>();
        _AddMessageType<msg::NetListComplete>();
        _AddMessageType<msg::RequestBootloaderInformation>();
        _AddMessageType<msg::ReloadMdns>();
        _AddMessageType<msg::ReloadClients>();
        _AddMessageType<msg::GraphicsReloadedMessage>();
    }

    void Receive(std::shared_ptr<msg::IQelCoreMessage> message) override {
        std::string line;
        if (auto m = std::dynamic_pointer_cast<msg::SetUnitId>(message)) {
            line = "SetUnitId " + _Json(m->unit);
        } else if (auto m = std::dynamic_pointer_cast<msg::NetListSetup>(message)) {
            line = "NetListSetup " + _Json(m->netListSetup);
        } else if (auto m = std::dynamic_pointer_cast<msg::NetListPropertiesData>(message)) {
            line = "NetListPropertiesData " + _Json(m->netListPropertiesData);
        } else if (auto m = std::dynamic_pointer_cast<msg::NetListSignalData>(message)) {
            line = "NetListSignalData " + _Json(m->netListSignalData);
        } else if (auto m = std::dynamic_pointer_cast<msg::NetListComplete>(message)) {
            line = "NetListComplete " + _Json(m->netListComplete);
        } else if (auto m = std::dynamic_pointer_cast<msg::RequestBootloaderInformation>(message)) {
            line = "RequestBootloaderInformation {\"address\":" + std::to_string(m->address) + "}";
        } else if (std::dynamic_pointer_cast<msg::ReloadMdns>(message)) {
            line = "ReloadMdns {}";
        } else if (std::dynamic_pointer_cast<msg::ReloadClients>(message)) {
            line = "ReloadClients {}";
        } else if (std::dynamic_pointer_cast<msg::GraphicsReloadedMessage>(message)) {
            line = "GraphicsReloadedMessage {}";
        } else {
            line = message->GetTypeNameString() + " {}";
        }
        _Print("CORE " + line);
    }
};

class StderrLog : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        const el::LogMessage* message = data->logMessage();
        // Debug and trace lines are many per call; a test reads stderr only at the end.
        if (message->level() == el::Level::Debug || message->level() == el::Level::Trace) {
            return;
        }
        std::cerr << el::LevelHelper::convertToString(message->level()) << " " << message->message() << std::endl;
    }
};

bool _Enabled(el::Level level) {
    return el::Loggers::getLogger("default")->typedConfigurations()->enabled(level);
}

int _Usage(const char* program) {
    std::cerr << "usage: " << program << " [--port N] [--frozen-clock]" << std::endl;
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(conf);
    el::Helpers::installLogDispatchCallback<StderrLog>("stderr");

    long port = 0;
    bool frozen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--port" && i + 1 < argc) {
            port = std::atol(argv[++i]);
            if (port < 0 || port > 65535) {
                return _Usage(argv[0]);
            }
        } else if (option == "--frozen-clock") {
            frozen = true;
        } else {
            return _Usage(argv[0]);
        }
    }

    auto loop = uv::Loop::GetDefault();
    auto gateway = std::make_shared<qel::core::gateway::QelCoreGateway>();
    auto manager = std::make_shared<PassThroughMessageManager>();
    manager->Init(nullptr, nullptr, {}, nullptr, {}, {});
    gateway->SetCoreMessageManager(manager);
    auto bus = std::make_shared<BusAdapter>(gateway);
    auto internalAdapter = std::make_shared<qel::core::api::gateway::QelInternalApiAdapter>(gateway);
    auto endPoint = std::make_shared<qel::core::api::InternalApiEndPoint>(loop);
    auto clock = std::make_shared<FrozenClock>();
    if (frozen) {
        endPoint->SetTimeProvider(clock);
    }
    // As the daemon does it: processors first, then configuration and start, then the adapters join.
    internalAdapter->Init(endPoint);
    endPoint->CreateConfiguration(internalAdapter, {}, nullptr);
    endPoint->Start(static_cast<uint16_t>(port));
    if (!endPoint->IsRunning()) {
        endPoint->Stop();
        return 2;
    }
    gateway->AddAdapter(bus);
    gateway->AddAdapter(internalAdapter);

    auto interrupt = loop->Resource<uv::Signal>();
    auto terminate = loop->Resource<uv::Signal>();
    auto management = loop->Resource<uv::Timer>();
    std::unique_ptr<qel::test::StdinLines> input;
    bool stopped = false;
    auto stop = [&] {
        if (stopped) {
            return;
        }
        stopped = true;
        endPoint->Stop();
        interrupt->Close();
        terminate->Close();
        management->Close();
        input->Close();
        loop->Stop();
    };
    const auto round = [&] {
        manager->RunFifo();
        gateway->RunFifo();
    };
    const auto command = [&](const std::string& text) {
        std::istringstream in(text);
        std::string name;
        in >> name;
        if (name == "ack") {
            unsigned source = 0, package = 0, code = 0;
            in >> source >> package >> code;
            auto ack = std::make_shared<msg::NetListAck>();
            ack->netListAcknowledgment.set_sourceaddress(source);
            ack->netListAcknowledgment.set_packagenumberid(package);
            ack->netListAcknowledgment.set_acknowledgementcode(code);
            bus->SendToCore(ack);
        } else if (name == "boot") {
            unsigned source = 0;
            in >> source;
            auto reply = std::make_shared<msg::BootloaderReply>();
            reply->bootloadingReply.set_sourceaddress(source);
            reply->bootloadingReply.set_productcode(4000);
            bus->SendToCore(reply);
        } else if (name == "graphics") {
            bus->SendToCore(std::make_shared<msg::GraphicsReloadedMessage>());
        }
        if (name == "ack" || name == "boot" || name == "graphics") {
            round();
            _Print("POSTED");
        } else if (name == "advance") {
            long seconds = 0;
            in >> seconds;
            // A second at a time with the keep-alive check after each, as time passes in the
            // daemon: a jump with no check in between would be the daemon standing still, which
            // the clients' silences leave out.
            for (long second = 0; second < seconds; ++second) {
                clock->Advance(1);
                endPoint->CheckKeepAlives();
            }
            _Print("ADVANCED");
        } else if (name == "cleanup") {
            endPoint->RunApiClientCleanUp();
            _Print("CLIENTS " + std::to_string(endPoint->ApiClientCount()));
        } else if (name == "clients") {
            _Print("CLIENTS " + std::to_string(endPoint->ApiClientCount()));
        } else if (name == "loglevel") {
            _Print(std::string("LOGLEVEL debug=") + (_Enabled(el::Level::Debug) ? "1" : "0") +
                   " trace=" + (_Enabled(el::Level::Trace) ? "1" : "0"));
        } else if (!name.empty()) {
            std::cerr << "internal_api_node: unknown command " << name << std::endl;
        }
    };
    interrupt->OnSignal([&](int) { stop(); });
    terminate->OnSignal([&](int) { stop(); });
    interrupt->Start(SIGINT);
    terminate->Start(SIGTERM);
    management->OnTimer(round);
    management->Start(std::chrono::milliseconds{50}, std::chrono::milliseconds{50});
    input = std::make_unique<qel::test::StdinLines>(loop, command, stop);

    _Print("LISTENING " + std::to_string(endPoint->GetPort()));
    loop->Run();
    endPoint.reset();
    loop->CloseAll();
    return 0;
}
