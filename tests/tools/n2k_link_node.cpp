// The NMEA 2000 link as a node of its own, for the system tests: the real Communicator on the
// default loop, on one CAN interface, with an ISO NAME built from a given identity number.
//
//   n2k_link_node [--interface NAME] [--identity N] [--start-delay-ms MS] [--log-file PATH] [--trace]
//
// Prints, one line each on stdout (flushed):
//   "READY <pid>"                           once the link is initialised
//   "LINK UP" / "LINK DOWN"                 when the CAN handler starts or stops running
//   "CLAIMED <address>"                     when the own address counts as claimed (again)
//   "UNCLAIMED <address>"                   when it stops counting as claimed; the address tried
//   "RX <pgn> <src> <dst> <prio> <method> <hex>"  every message the core's registry receives
//                                           (transport-protocol frames go to the link's own
//                                           transport commands; their messages are printed)
//   "STOPPED"                               after SIGINT, once the link has stopped
// Reads commands from stdin, one a line:
//   "send <pgn> <priority> <destination> <method> <hex>"   hands a raw message to the link
//   "counters"                              prints "COUNTERS rx=<frames> tx=<frames> sent=<messages>"
// SIGINT stops the link and ends the program with status 0.
#include "tests/support/stdin_lines.h"
#include "tests/support/tool_logging.h"
#include "base/base_message_command.h"
#include "base/base_message_parser.h"
#include "base/product_info.h"
#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/signal.h"
#include "base/uv/timer.h"
#include "core/n2k/iso_transport_protocol_parser.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/production_data.h"
#include "n2k/communicator.h"
#include "n2k/nmea_message_handler.h"

#include <easylogging++.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace uv = qel::base::uv;
using qel::core::n2k::CanRawMessage;

namespace {

// PGNs the link receives whose messages the node prints as they are.
const uint32_t kEchoedPgns[] = {59904, 60160, 60416, 60928, 126993, 127505, 127508, 126208,
                                126720, 65240, 126983, 126985, 126986, 126996, 126464};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setfill('0');
    for (const uint8_t byte : bytes) {
        out << std::setw(2) << static_cast<unsigned>(byte);
    }
    return out.str();
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

void Print(const std::string& line) {
    std::cout << line << std::endl;
}

// A received message of any PGN, as it came.
struct Received {
    CanRawMessage raw;
    uint32_t GetPgn() const { return raw.pgn; }
};

class ReceivedParser : public qel::base::BaseMessageParser<Received, CanRawMessage> {
public:
    explicit ReceivedParser(uint32_t pgn) : _pgn(pgn) {}
    uint32_t GetPgn() const override { return _pgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    std::unique_ptr<Received> GetMessage(const CanRawMessage& raw) const override {
        return std::make_unique<Received>(Received{raw});
    }
    std::unique_ptr<CanRawMessage> GetRawMessage(const Received& message) const override {
        return std::make_unique<CanRawMessage>(message.raw);
    }

private:
    uint32_t _pgn;
};

void PrintReceived(const CanRawMessage& raw) {
    std::ostringstream line;
    line << "RX " << raw.pgn << ' ' << static_cast<unsigned>(raw.sourceAddress) << ' '
         << static_cast<unsigned>(raw.destinationAddress) << ' ' << raw.priority << ' ' << raw.transferMethod << ' '
         << Hex(raw.data);
    Print(line.str());
}

class ReceivedCommand : public qel::base::BaseMessageCommand<Received, CanRawMessage> {
public:
    void Execute(const CanRawMessage& raw) override { PrintReceived(GetMessage(raw)->raw); }
};

// The core's side of address claims and commanded addresses: printed like the rest.
template <typename TMessage>
class PrintingCommand : public qel::base::BaseMessageCommand<TMessage, CanRawMessage> {
public:
    void Execute(const CanRawMessage& raw) override {
        this->GetMessage(raw);
        PrintReceived(raw);
    }
};

struct Options {
    std::string interfaceName = "vcan0";
    uint32_t identity = 0;
    long startDelayMs = 5000;
    std::string logFile;
    bool trace = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc && arg != "--trace") {
            return false;
        }
        if (arg == "--interface") {
            options.interfaceName = argv[++i];
        } else if (arg == "--identity") {
            options.identity = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--start-delay-ms") {
            options.startDelayMs = std::strtol(argv[++i], nullptr, 0);
        } else if (arg == "--log-file") {
            options.logFile = argv[++i];
        } else if (arg == "--trace") {
            options.trace = true;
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
        _productionData = std::make_shared<qel::core::ProductionData>(
            _productInfo, "/tmp/qel-n2k-link-node-production-data.json");
        _productionData->serialNumber = _options.identity;  // the identity of a unit without the maker's ids

        _parsers->RegisterParser<qel::core::n2k::NmeaAddressClaimParser>();
        _parsers->RegisterParser<qel::core::n2k::NmeaIsoCommandedAddressParser>();
        for (const uint32_t pgn : kEchoedPgns) {
            if (pgn != 60928 && pgn != 65240) {
                _parsers->AddParser(std::make_shared<ReceivedParser>(pgn));
            }
        }
        // Newer than the echoing parsers, so the link's transport commands get their frames.
        _parsers->RegisterParser<qel::core::n2k::IsoTransportProtocolConnectionManagementAbortParser>();
        _parsers->RegisterParser<qel::core::n2k::IsoTransportProtocolConnectionManagementBAMParser>();
        _parsers->RegisterParser<qel::core::n2k::IsoTransportProtocolConnectionManagementCTSParser>();
        _parsers->RegisterParser<qel::core::n2k::IsoTransportProtocolConnectionManagementEOMParser>();
        _parsers->RegisterParser<qel::core::n2k::IsoTransportProtocolConnectionManagementRTSParser>();
        _parsers->RegisterParser<qel::core::n2k::IsoTransportProtocolDataTransferParser>();
        _commands->RegisterCommand<ReceivedCommand>();
        _commands->RegisterCommand<PrintingCommand<qel::core::n2k::NmeaAddressClaim>>();
        _commands->RegisterCommand<PrintingCommand<qel::core::n2k::NmeaIsoCommandedAddress>>();

        qel::n2k::CanHandlerOptions canOptions;
        canOptions.startDelay = std::chrono::milliseconds(_options.startDelayMs);
        _communicator = std::make_shared<qel::n2k::Communicator>(canOptions);
        _communicator->Init(_options.interfaceName, _parsers, _commands, {}, _productionData, _productInfo);

        const auto loop = uv::Loop::GetDefault();
        _signal = loop->Resource<uv::Signal>();
        _signal->OnSignal([this](int) { _Stop(); });
        _signal->Start(SIGINT);
        _watch = loop->Resource<uv::Timer>();
        _watch->OnTimer([this] { _Watch(); });
        _watch->Start(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
        // End of input leaves the program running until SIGINT.
        _input = std::make_unique<qel::test::StdinLines>(loop, [this](const std::string& line) { _Command(line); });
        Print("READY " + std::to_string(getpid()));
        loop->Run();
        Print("STOPPED");
    }

private:
    void _Watch() {
        const bool running = _communicator->IsCanRunning();
        if (running != _running) {
            _running = running;
            Print(running ? "LINK UP" : "LINK DOWN");
        }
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
        if (verb == "send") {
            auto message = std::make_unique<CanRawMessage>();
            std::string hex;
            unsigned destination = 255;
            in >> message->pgn >> message->priority >> destination >> message->transferMethod >> hex;
            message->destinationAddress = static_cast<uint8_t>(destination);
            if (!in || !ParseHex(hex, message->data)) {
                Print("ERROR bad send command");
                return;
            }
            _communicator->SendRawMessage(std::move(message));
        } else if (verb == "counters") {
            Print("COUNTERS rx=" + std::to_string(_communicator->GetRxFrameCount()) +
                  " tx=" + std::to_string(_communicator->GetTxFrameCount()) +
                  " sent=" + std::to_string(_communicator->GetSentMessageCount()));
        } else if (!verb.empty()) {
            Print("ERROR unknown command " + verb);
        }
    }

    void _Stop() {
        _communicator->Stop();
        for (const auto& handle : {std::static_pointer_cast<uv::Handle>(_signal),
                                   std::static_pointer_cast<uv::Handle>(_watch)}) {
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
    std::shared_ptr<qel::core::ProductionData> _productionData;
    std::shared_ptr<qel::core::ICommunicator::ParsingHandler> _parsers =
        std::make_shared<qel::core::ICommunicator::ParsingHandler>();
    std::shared_ptr<qel::core::ICommunicator::CommandHandler> _commands =
        std::make_shared<qel::core::ICommunicator::CommandHandler>(_parsers);
    std::shared_ptr<qel::n2k::Communicator> _communicator;
    std::shared_ptr<uv::Signal> _signal;
    std::shared_ptr<uv::Timer> _watch;
    std::unique_ptr<qel::test::StdinLines> _input;
    bool _running = false;
    bool _claimed = false;
    uint8_t _address = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << "usage: n2k_link_node [--interface NAME] [--identity N] [--start-delay-ms MS] "
                     "[--log-file PATH] [--trace]"
                  << std::endl;
        return 2;
    }
    ConfigureLogging(options);
    Node node(options);
    node.Run();
    return 0;
}
