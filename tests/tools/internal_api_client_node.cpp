// The supervisor's internal API client on its own, for the Python tests that play qel's internal
// API: the real QelInternalApiClient on an insecure channel to a given port, driven from stdin.
//
//   internal_api_client_node --target HOST:PORT [--bootloader-timeout MS] [--netlist-timeout MS]
//                            [--log-file PATH]
//
// Prints "LISTENING 0" once the client exists (it serves nothing; the line tells the test it is
// ready), then reads commands from stdin, one a line, runs each to its end and answers:
//   "bootloader SA"                   "REPLY <sourceAddress> <arvSa>" per reply, then "DONE bootloader <count>"
//   "properties PACKAGE"              "RESULT properties <true|false>" (packet numbered PACKAGE)
//   "setup PACKAGE"                   "RESULT setup <true|false>": a setup step that accepts only
//                                     acknowledgements of PACKAGE with code 0 or 1
//   "unitid SERIAL PRODUCT ID"        "DONE unitid"
//   "reload graphics|mdns|clients"    "DONE reload <what>"
//   "loglevel LEVEL"                  "DONE loglevel"
// The end of stdin ends the program with status 0.
#include <easylogging++.h>
#include <grpcpp/grpcpp.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "supervisor/qel/i_qel_internal_api_client.h"
#include "tests/support/tool_logging.h"

namespace internal_api = protocol::qel::api::internal;
using qel::supervisor::qel::QelInternalApiClient;

namespace {

void Print(const std::string& line) {
    std::cout << line << std::endl;
}

const char* Bool(bool value) {
    return value ? "true" : "false";
}

void Run(QelInternalApiClient& client, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "bootloader") {
        unsigned sourceAddress = 0;
        in >> sourceAddress;
        const auto replies = client.RequestBootloaderInformation(static_cast<uint8_t>(sourceAddress));
        for (const internal_api::BootloadingReply& reply : replies) {
            Print("REPLY " + std::to_string(reply.sourceaddress()) + " " + std::to_string(reply.arvsa()));
        }
        Print("DONE bootloader " + std::to_string(replies.size()));
    } else if (command == "properties") {
        unsigned package = 0;
        in >> package;
        internal_api::NetListPropertiesData packet;
        packet.set_datatransferpackagenumberbyte1(package & 0xFF);
        packet.set_datatransferpackagenumberbyte2(package >> 8);
        Print(std::string("RESULT properties ") + Bool(client.SetNetListPropertiesData(packet)));
    } else if (command == "setup") {
        unsigned package = 0;
        in >> package;
        internal_api::NetListSetup setup;
        const bool ok = client.SetNetListSetup(setup, [package](const internal_api::NetListAcknowledgment& ack) {
            return ack.packagenumberid() == package && QelInternalApiClient::IsAccepting(ack);
        });
        Print(std::string("RESULT setup ") + Bool(ok));
    } else if (command == "unitid") {
        unsigned serial = 0, product = 0, id = 0;
        in >> serial >> product >> id;
        client.SetUnitId(serial, product, static_cast<uint8_t>(id));
        Print("DONE unitid");
    } else if (command == "reload") {
        std::string what;
        in >> what;
        if (what == "graphics") {
            client.ReloadGraphics();
        } else if (what == "mdns") {
            client.ReloadMdns();
        } else {
            client.ReloadClients();
        }
        Print("DONE reload " + what);
    } else if (command == "loglevel") {
        int level = 0;
        in >> level;
        client.SetLogLevel(static_cast<::protocol::qel::api::internal::LogLevelType>(level));
        Print("DONE loglevel");
    } else if (!command.empty()) {
        Print("UNKNOWN " + command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string target = "localhost:50052";
    std::string logFile;
    int bootloaderTimeout = 5000;
    int netListTimeout = 15000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--target") == 0) {
            target = argv[i + 1];
        } else if (std::strcmp(argv[i], "--log-file") == 0) {
            logFile = argv[i + 1];
        } else if (std::strcmp(argv[i], "--bootloader-timeout") == 0) {
            bootloaderTimeout = std::stoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--netlist-timeout") == 0) {
            netListTimeout = std::stoi(argv[i + 1]);
        }
    }
    qel::test::ConfigureToolLogging(logFile, false);

    const auto port = static_cast<int32_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    QelInternalApiClient client(bootloaderTimeout, netListTimeout,
                                grpc::CreateChannel(target, grpc::InsecureChannelCredentials()), port);
    Print("LISTENING 0");
    std::string line;
    while (std::getline(std::cin, line)) {
        Run(client, line);
    }
    return 0;
}
