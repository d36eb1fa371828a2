// The main daemon's web server (the real Websocket with its parsers, commands and filters) on its
// own, for the Python tests. The core side is replaced by a recording gateway adapter, a data-item
// collection with one item and one device, and a heartbeat timer like the core's.
//
//   web_server_node [--port N] [--host HOST] [--heartbeat-ms N]
//
// Port 0 (the default) picks a free port; the default host is 127.0.0.1; --heartbeat-ms 0 sends no
// keep-alive (the default is the core's 4000 ms).
//
// Prints one line each on stdout: "LISTENING <port>" once listening; "CORE <line>" for every message
// the server or its commands post to the core:
//   CORE MfdControlMessage <request id> releaseAll=<0|1> entries=<kind>:<channel>:<state>:<level>,...
//   CORE MfdStatusUpdateRequest <request id> channels=<id>,...
//   CORE <type name> <request id>
// and "COUNT subscribers=<n> rx=<n> tx=<n>" for the command "count". Commands on stdin, one a line:
//   status CHANNEL CMD [FLAGS]   sends the channel's MfdStatus (through the filters) to every page
//   stats ITEM VALUE             sends the data item's NmeaDataItemsStatsUpdate to every page
//   provider UNIT CHECKSUM       the service provider is available with this unit byte and checksum
//   heartbeat                    sends the keep-alive now and closes the pages that stopped answering
//   count                        prints the counters
// End of input, SIGINT or SIGTERM stop it; it exits 0 after a clean shutdown, 2 when it cannot
// listen. Log lines go to stderr as "<LEVEL> <message>".
#include <easylogging++.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "base/gateway/mfd_control_message.h"
#include "base/gateway/mfd_status_update_request.h"
#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/signal.h"
#include "base/uv/timer.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/inmea_data_item_collection.h"
#include "core/ws/mfd_status.h"
#include "core/ws/nmea_data_items_modify_match_table.h"
#include "core/ws/nmea_data_items_stats_update.h"
#include "core/ws/nmea_list_device_info.h"
#include "core/ws/websocket.h"

namespace uv = qel::base::uv;
namespace ws = qel::core::ws;
namespace msg = qel::base::gateway::messages;

namespace {

void _Print(const std::string& line) {
    std::cout << line << std::endl;
}

// Stands in for the core: prints what the web side posts.
class PrintingAdapter : public qel::core::gateway::IQelCoreApiAdapter {
public:
    PrintingAdapter() : IQelCoreApiAdapter({}) { _adapterId = qel::core::gateway::kWebsocketAdapterId; }

    void Receive(std::shared_ptr<msg::IQelCoreMessage>) override {}

    void SendToCore(std::shared_ptr<msg::IQelCoreMessage> message) override {
        if (!message) {
            return;
        }
        std::ostringstream line;
        if (const auto control = std::dynamic_pointer_cast<msg::MfdControlMessage>(message)) {
            line << "MfdControlMessage " << control->requestId << " releaseAll=" << (control->releaseAll ? 1 : 0)
                 << " entries=";
            const char* separator = "";
            for (const msg::MfdControlEntry& entry : control->entries) {
                line << separator << unsigned{entry.kind} << ":" << entry.channelId << ":" << unsigned{entry.state}
                     << ":" << unsigned{entry.dimmerLevel};
                separator = ",";
            }
        } else if (const auto request = std::dynamic_pointer_cast<msg::MfdStatusUpdateRequest>(message)) {
            line << "MfdStatusUpdateRequest " << request->requestId << " channels=";
            const char* separator = "";
            for (uint16_t id : request->channelIds) {
                line << separator << id;
                separator = ",";
            }
        } else {
            line << message->GetTypeNameString() << " " << message->requestId;
        }
        _Print("CORE " + line.str());
    }
};

// One data item (id 5, fed by bus address 0x21) and one claimed device at 0x21.
class OneItemCollection : public qel::core::INmeaDataItemCollection {
public:
    OneItemCollection() {
        _item->id = 5;
        _item->source = 0x21;
        _item->format = 2;
    }
    std::shared_ptr<qel::core::NMEADataItem> FindItem(uint16_t id) const override {
        return id == _item->id ? _item : nullptr;
    }
    void SendMatchTable(std::shared_ptr<ws::Subscriber> page) override {
        if (const auto websocket = server.lock()) {
            ws::NmeaDataItemsModifyMatchTable entry;
            entry.item = _item;
            websocket->SendMessage(entry, page);
        }
    }
    void SendDeviceList(std::shared_ptr<ws::Subscriber> page) override {
        if (const auto websocket = server.lock()) {
            ws::NmeaListDeviceInfo device;
            device.sourceAddress = 0x21;
            device.isoName = 0x0123456789ABCDEFULL;
            device.nmea2000Version = 2100;
            websocket->SendMessage(device, page);
        }
    }
    std::weak_ptr<ws::IWebsocket> server;

private:
    std::shared_ptr<qel::core::NMEADataItem> _item = std::make_shared<qel::core::NMEADataItem>();
};

class StderrLog : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        const el::LogMessage* message = data->logMessage();
        std::cerr << el::LevelHelper::convertToString(message->level()) << " " << message->message() << std::endl;
    }
};

int _Usage(const char* program) {
    std::cerr << "usage: " << program << " [--port N] [--host HOST] [--heartbeat-ms N]" << std::endl;
    return 64;
}

void _Command(const std::string& text, ws::Websocket& websocket) {
    std::istringstream in(text);
    std::string command;
    in >> command;
    if (command == "status") {
        unsigned channel = 0;
        unsigned cmd = 0;
        unsigned flags = 1;
        in >> channel >> cmd >> flags;
        ws::MfdStatus status;
        status.channelId = static_cast<uint16_t>(channel);
        status.messagecmd = static_cast<uint8_t>(cmd);
        status.statusFlags = static_cast<uint8_t>(flags);
        websocket.SendMessage(status);
    } else if (command == "stats") {
        unsigned item = 0;
        long value = 0;
        in >> item >> value;
        ws::NmeaDataItemsStatsUpdate update;
        update.itemId = static_cast<uint16_t>(item);
        update.value = static_cast<uint32_t>(value);
        websocket.SendMessage(update);
    } else if (command == "provider") {
        unsigned unit = 0;
        unsigned long checksum = 0;
        in >> unit >> checksum;
        websocket.SetProviderStatus(static_cast<uint8_t>(unit), static_cast<uint32_t>(checksum), true);
    } else if (command == "heartbeat") {
        websocket.SendHeartBeat();
    } else if (command == "count") {
        _Print("COUNT subscribers=" + std::to_string(websocket.GetSubscriberCount()) +
               " rx=" + std::to_string(websocket.GetRxCount()) + " tx=" + std::to_string(websocket.GetTxCount()));
    } else if (!command.empty()) {
        std::cerr << "web_server_node: unknown command " << command << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(conf);
    el::Helpers::installLogDispatchCallback<StderrLog>("stderr");

    ws::Websocket::Options options;
    options.port = 0;
    options.host = "127.0.0.1";
    long heartbeatMs = 4000;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return _Usage(argv[0]);
        }
        if (option == "--port") {
            const long port = std::atol(argv[i + 1]);
            if (port < 0 || port > 65535) {
                return _Usage(argv[0]);
            }
            options.port = static_cast<uint16_t>(port);
        } else if (option == "--host") {
            options.host = argv[i + 1];
        } else if (option == "--heartbeat-ms") {
            heartbeatMs = std::atol(argv[i + 1]);
        } else {
            return _Usage(argv[0]);
        }
    }

    auto loop = uv::Loop::GetDefault();
    auto websocket = std::make_shared<ws::Websocket>(loop, options);
    auto parsers = std::make_shared<ws::WsParsingHandler>();
    auto commands = std::make_shared<ws::WsCommandHandler>(parsers);
    auto adapter = std::make_shared<PrintingAdapter>();
    auto collection = std::make_shared<OneItemCollection>();
    collection->server = websocket;
    websocket->Init(parsers, commands, {}, {}, {}, {}, collection, {}, adapter);

    auto interrupt = loop->Resource<uv::Signal>();
    auto terminate = loop->Resource<uv::Signal>();
    auto heartbeat = loop->Resource<uv::Timer>();
    auto announce = loop->Resource<uv::Timer>();
    std::shared_ptr<uv::Poll> input;
    if (isatty(STDIN_FILENO) == 0) {
        input = loop->Resource<uv::Poll>(STDIN_FILENO);
    }
    std::string pending;
    bool stopped = false;
    auto stop = [&] {
        if (stopped) {
            return;
        }
        stopped = true;
        websocket->Stop();
        interrupt->Close();
        terminate->Close();
        heartbeat->Close();
        announce->Close();
        if (input) {
            input->Close();
        }
        loop->Stop();
    };
    interrupt->OnSignal([&](int) { stop(); });
    terminate->OnSignal([&](int) { stop(); });
    interrupt->Start(SIGINT);
    terminate->Start(SIGTERM);
    if (input) {
        input->OnPoll([&](int) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n <= 0) {
                stop();
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                _Command(line, *websocket);
            }
        });
        input->OnError([&](int, const std::string&) { stop(); });
        input->Start(uv::Poll::Readable | uv::Poll::Disconnect);
    }
    if (heartbeatMs > 0) {
        heartbeat->OnTimer([&] { websocket->SendHeartBeat(); });
        heartbeat->Start(std::chrono::milliseconds{heartbeatMs}, std::chrono::milliseconds{heartbeatMs});
    }
    // Start runs the loop; the port is known at its first iteration.
    announce->OnTimer([&] { _Print("LISTENING " + std::to_string(websocket->Port())); });
    announce->Start(std::chrono::milliseconds{0});

    const bool started = websocket->Start();
    if (!started) {
        stop();
    }
    websocket.reset();
    collection.reset();
    loop->CloseAll();
    return started ? 0 : 2;
}
