// The public gRPC API (the real end point with its call records, commands, adapter and processors)
// on its own, for the Python tests with real gRPC clients. The core is replaced by a small model of
// six channels, two settings rows and one alert that answers the API's requests the way the core's
// gateway does (a little later, on the loop, to the adapter that asked).
//
//   public_api_node --config FILE [--port N] [--fake-clock] [--log-file PATH] [--trace]
//
// Port 0 (the default) picks a free port on 127.0.0.1. With --fake-clock the clients' steady clock
// (keep-alives, idle clean-up, request rate, momentary release) stands still until "advance".
//
// Prints on stdout: "LISTENING <port>" once serving; "CORE <type> <request id> [details]" for every
// message the API posts to the core:
//   CORE MfdControlMessage <id> releaseAll=<0|1> entries=<kind>:<channel>:<state>:<level>,...
//   CORE MfdStatusUpdateRequest <id> channels=<id>,...
//   CORE AlertAcknowledgeMessage <id> alert=<n>        CORE AlertEnableDisableMessage <id> alert=<n> enable=<0|1>
// "ANSWERED <type> <request id>" for every answer handed to the adapter, and "STOPPED" at the end.
// Commands on stdin, one a line:
//   provider 1 CHECKSUM | provider 0    the bus's service provider reports its checksum, or is lost
//   status CHANNEL BYTE                 a status change of a model channel (its status byte)
//   alert ID STATE                      an alert change
//   graphics                            the graphics package was reloaded
//   hold | answer                       stop / resume answering requests (held ones are dropped);
//                                       prints "HOLDING" or "ANSWERING"
//   advance MS                          moves the fake clock a second at a time, the keep-alive
//                                       check running after each; prints "ADVANCED <total ms>"
// SIGINT or SIGTERM stop it; it exits 0 after a clean shutdown.
#include <easylogging++.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/gateway/messages.h"
#include "base/json_reader.h"
#include "base/uv/loop.h"
#include "base/uv/signal.h"
#include "base/uv/timer.h"
#include "core/api/gateway/qel_core_grpc_adapter.h"
#include "core/api/grpc/public/api_end_point.h"
#include "core/gateway/iqel_core_gateway.h"
#include "tests/support/fake_system_time.h"
#include "tests/support/stdin_lines.h"
#include "tests/support/tool_logging.h"

namespace uv = qel::base::uv;
namespace msg = qel::base::gateway::messages;
namespace api = qel::core::api;
using qel::core::gateway::IQelCoreApiAdapter;

namespace {

struct ModelChannel {
    uint8_t type;
    uint32_t pulseMode;
    uint8_t statusByte;
};

// Channels 1 pulse, 2 momentary, 3 dimmer, 4 signal value, 5 pulse with set/reset switching, 9 pulse.
const std::map<uint16_t, ModelChannel> kModel = {{1, {0, 0, 0x01}}, {2, {1, 0, 0x00}}, {3, {3, 0, 0x01}},
                                                {4, {5, 0, 0x08}}, {5, {0, 1, 0x00}}, {9, {0, 0, 0x00}}};

void Print(const std::string& line) { std::cout << line << std::endl; }

std::string Describe(const msg::IQelCoreMessage& message) {
    std::ostringstream out;
    if (auto control = dynamic_cast<const msg::MfdControlMessage*>(&message)) {
        out << "MfdControlMessage " << control->requestId << " releaseAll=" << (control->releaseAll ? 1 : 0)
            << " entries=";
        for (const auto& entry : control->entries) {
            out << int(entry.kind) << ':' << entry.channelId << ':' << int(entry.state) << ':' << int(entry.dimmerLevel)
                << ',';
        }
    } else if (auto request = dynamic_cast<const msg::MfdStatusUpdateRequest*>(&message)) {
        out << "MfdStatusUpdateRequest " << request->requestId << " channels=";
        for (uint16_t channel : request->channelIds) {
            out << channel << ',';
        }
    } else if (auto acknowledge = dynamic_cast<const msg::AlertAcknowledgeMessage*>(&message)) {
        out << "AlertAcknowledgeMessage " << acknowledge->requestId << " alert=" << acknowledge->alertId;
    } else if (auto enable = dynamic_cast<const msg::AlertEnableDisableMessage*>(&message)) {
        out << "AlertEnableDisableMessage " << enable->requestId << " alert=" << enable->alertId
            << " enable=" << int(enable->enableValue);
    } else {
        std::string type = message.GetTypeNameString();
        // The class name without its namespaces: the mangled name's last component.
        size_t end = type.size() - (type.back() == 'E' ? 1 : 0);
        size_t start = end;
        while (start > 0 && !std::isdigit(static_cast<unsigned char>(type[start - 1]))) {
            --start;
        }
        out << type.substr(start, end - start) << ' ' << message.requestId;
    }
    return out.str();
}

msg::MfdStatusUpdate StatusOf(uint16_t id, const ModelChannel& channel) {
    msg::MfdStatusUpdate update;
    update.channelType = channel.type;
    update.channelId = id;
    if (channel.type == msg::kChannelKindDimmer || channel.type == msg::kChannelKindSignalValue) {
        update.flags = channel.statusByte;
    } else {
        update.state = channel.statusByte;
    }
    update.dimmerLevel = 500;
    update.signalValue = static_cast<uint32_t>(-5);
    return update;
}

msg::AlertStatusMessage Alert(uint16_t id, uint8_t state) {
    msg::AlertStatusMessage alert;
    alert.alertId = id;
    alert.alertType = 2;
    alert.alertCategory = 1;
    alert.alertState = state;
    alert.enabled = 1;
    alert.alertTexts["en-US"] = {0x0A, 0x00, 'L', 0x00, 'o', 0x00, 'w', 0x00};
    return alert;
}

// The core as the API sees it: it takes what the adapter posts and answers the requests later.
class ModelCore : public qel::core::gateway::IQelCoreGateway {
public:
    std::map<uint16_t, ModelChannel> channels = kModel;
    bool answering = true;
    std::weak_ptr<IQelCoreApiAdapter> adapter;

    void ReceiveFromAdapter(std::shared_ptr<msg::IQelCoreMessage> message, std::weak_ptr<IQelCoreApiAdapter>) override {
        Print("CORE " + Describe(*message));
        if (answering) {
            _pending.push_back(std::move(message));
        }
    }
    void SetCoreMessageManager(std::shared_ptr<qel::core::ICoreMessageManager>) override {}
    void AddAdapter(std::shared_ptr<IQelCoreApiAdapter>) override {}
    void Echo() override {}
    void DispatchToAdapters(std::shared_ptr<qel::core::gateway::QelCoreGatewayInternalMessage>) override {}

    // One message-management round: answers every pending request.
    void RunFifo() override {
        std::deque<std::shared_ptr<msg::IQelCoreMessage>> pending;
        pending.swap(_pending);
        for (const auto& message : pending) {
            _Answer(*message);
        }
    }

    void Deliver(std::shared_ptr<msg::IQelCoreMessage> message) {
        auto target = adapter.lock();
        if (target && target->AcceptsType(message->GetTypeName())) {
            target->Receive(message);
            Print("ANSWERED " + Describe(*message));
        }
    }

private:
    void _Answer(const msg::IQelCoreMessage& message) {
        if (dynamic_cast<const msg::ChannelConfigurationRequest*>(&message)) {
            auto reply = std::make_shared<msg::ChannelConfigurationReply>();
            for (const auto& [id, channel] : channels) {
                msg::ChannelConfigurationEntry entry;
                entry.name = "Channel " + std::to_string(id);
                entry.channelId = id;
                entry.channelType = channel.type;
                entry.channelSettingType = channel.pulseMode;
                entry.dataType = channel.type == msg::kChannelKindSignalValue ? 19 : 0;
                reply->channels.push_back(entry);
            }
            Deliver(reply);
        } else if (auto request = dynamic_cast<const msg::MfdStatusUpdateRequest*>(&message)) {
            auto reply = std::make_shared<msg::MfdStatusUpdateReply>();
            reply->requestId = request->requestId;
            for (uint16_t id : request->channelIds) {
                auto found = channels.find(id);
                if (found != channels.end()) {
                    reply->updates.push_back(StatusOf(id, found->second));
                }
            }
            Deliver(reply);
        } else if (dynamic_cast<const msg::SettingsRequestMessage*>(&message)) {
            auto reply = std::make_shared<msg::SettingReplyMessage>();
            reply->requestId = message.requestId;
            qel::core::SettingsRow language{"Language", {"en", "English"}, {{"en", "English"}, {"nl", "Nederlands"}}};
            qel::core::SettingsRow depth{"Depth", {"m", "Meters"}, {{"m", "Meters"}, {"ft", "Feet"}}};
            reply->rows = {language, depth};
            Deliver(reply);
        } else if (dynamic_cast<const msg::AlertsRequestMessage*>(&message)) {
            auto reply = std::make_shared<msg::AlertStatusReply>();
            reply->requestId = message.requestId;
            reply->alerts.push_back(Alert(11, 2));
            Deliver(reply);
        }
    }

    std::deque<std::shared_ptr<msg::IQelCoreMessage>> _pending;
};

class Node {
public:
    Node(std::string config, uint16_t port, bool fakeClock) : _config(std::move(config)), _port(port), _fakeClock(fakeClock) {}

    int Run() {
        const auto loop = uv::Loop::GetDefault();
        _core = std::make_shared<ModelCore>();
        _adapter = std::make_shared<api::gateway::QelCoreGrpcAdapter>(_core);
        _core->adapter = _adapter;
        _endPoint = std::make_shared<api::ApiEndPoint>(loop, "127.0.0.1");
        if (_fakeClock) {
            _time = std::make_shared<qel::test::FakeSystemTime>();
            _endPoint->SetTimeProvider(_time);
        }
        _adapter->AddCoreMessageTypes();
        _endPoint->CreateConfiguration(_adapter, {}, std::make_shared<qel::base::JsonReader>(_config));
        _endPoint->Start(_port);
        _adapter->Init(_endPoint);
        if (!_endPoint->IsRunning()) {
            return 2;
        }
        _fifo = loop->Resource<uv::Timer>();
        _fifo->OnTimer([this] { _core->RunFifo(); });
        _fifo->Start(std::chrono::milliseconds{20}, std::chrono::milliseconds{50});
        for (int number : {SIGINT, SIGTERM}) {
            auto signal = loop->Resource<uv::Signal>();
            signal->OnSignal([this](int) { _Stop(); });
            signal->Start(number);
            _signals.push_back(signal);
        }
        _input = std::make_unique<qel::test::StdinLines>(loop, [this](const std::string& line) { _Command(line); });
        Print("LISTENING " + std::to_string(_endPoint->GetPort()));
        loop->Run();
        _endPoint.reset();
        Print("STOPPED");
        return 0;
    }

private:
    void _Command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "provider") {
            auto provider = std::make_shared<msg::ServiceProviderMessage>();
            int available = 0;
            in >> available >> provider->configurationChecksum;
            provider->available = available != 0;
            _core->Deliver(provider);
        } else if (verb == "status") {
            unsigned channel = 0;
            unsigned byte = 0;
            in >> channel >> byte;
            auto found = _core->channels.find(static_cast<uint16_t>(channel));
            if (found == _core->channels.end()) {
                return;
            }
            found->second.statusByte = static_cast<uint8_t>(byte);
            auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
            update->updates.push_back(StatusOf(found->first, found->second));
            _core->Deliver(update);
        } else if (verb == "alert") {
            unsigned id = 0;
            unsigned state = 0;
            in >> id >> state;
            _core->Deliver(std::make_shared<msg::AlertStatusMessage>(Alert(static_cast<uint16_t>(id), static_cast<uint8_t>(state))));
        } else if (verb == "graphics") {
            _core->Deliver(std::make_shared<msg::GraphicsReloadedMessage>());
        } else if (verb == "hold" || verb == "answer") {
            _core->answering = verb == "answer";
            Print(_core->answering ? "ANSWERING" : "HOLDING");
        } else if (verb == "advance" && _time) {
            long milliseconds = 0;
            in >> milliseconds;
            // Time passes as it does in the daemon, with the keep-alive check running each second:
            // a jump with no check in between would be the daemon standing still, which the
            // clients' silences leave out.
            for (long left = milliseconds; left > 0; left -= 1000) {
                _time->Advance(std::chrono::milliseconds{std::min(left, 1000L)});
                _endPoint->CheckKeepAlives();
            }
            _advanced += milliseconds;
            Print("ADVANCED " + std::to_string(_advanced));
        } else {
            std::cerr << "unknown command: " << line << std::endl;
        }
    }

    void _Stop() {
        _endPoint->Stop();
        _fifo->Close();
        for (auto& signal : _signals) {
            signal->Close();
        }
        _input->Close();
        uv::Loop::GetDefault()->Stop();
    }

    std::string _config;
    uint16_t _port;
    bool _fakeClock;
    std::shared_ptr<ModelCore> _core;
    std::shared_ptr<api::gateway::QelCoreGrpcAdapter> _adapter;
    std::shared_ptr<api::ApiEndPoint> _endPoint;
    std::shared_ptr<qel::test::FakeSystemTime> _time;
    long _advanced = 0;
    std::shared_ptr<uv::Timer> _fifo;
    std::vector<std::shared_ptr<uv::Signal>> _signals;
    std::unique_ptr<qel::test::StdinLines> _input;
};

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    std::string logFile;
    uint16_t port = 0;
    bool fakeClock = false;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            config = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            port = static_cast<uint16_t>(std::stoi(argv[++i]));
        } else if (arg == "--fake-clock") {
            fakeClock = true;
        } else if (arg == "--log-file" && i + 1 < argc) {
            logFile = argv[++i];
        } else if (arg == "--trace") {
            trace = true;
        } else {
            std::cerr << "usage: public_api_node --config FILE [--port N] [--fake-clock] [--log-file PATH] [--trace]"
                      << std::endl;
            return 2;
        }
    }
    qel::test::ConfigureToolLogging(logFile, trace);
    Node node(config, port, fakeClock);
    return node.Run();
}
