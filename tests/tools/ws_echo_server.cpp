// A WebSocket echo server on the base library's WebSocket layer, for the Python and browser tests.
//
//   ws_echo_server PORT [--host HOST] [--ping-ms N] [--max-message BYTES] [--max-queued BYTES]
//                  [--max-buffered BYTES] [--max-connections N] [--max-sockets N] [--handshake-ms N]
//                  [--budget PER_SECOND,BURST,PER_ADDRESS_PER_SECOND,PER_ADDRESS_BURST]
//
// Prints, one line each on stdout: "LISTENING <port>" once listening, "CONNECTED <id> <address>
// <port>", "DISCONNECTED <id> <code>", "DOUBLE-DISCONNECT <id>" should a disconnection handler run
// twice, and "STOPPED". Echoes every frame with its own opcode, except text commands:
//   !id                      replies "id <id>"
//   !count                   replies "count open=<n> connected=<n> disconnected=<n>"
//   !send N [SIZE]           sends N text frames "frame <i>" (padded with '.' to SIZE bytes)
//   !binary SIZE             sends one binary frame of SIZE bytes (byte i = i % 256)
//   !close CODE [REASON]     closes this connection; after Close returns, sends a frame that must be
//                            dropped and prints "CLOSE-SYNC <id> yes|no" (did the handler run inside Close)
//   !terminate               drops this connection without a close frame
//   !closeothers CODE        closes every other client the way a heartbeat loop does (always the first
//                            flagged one in the list, until none is left) and replies
//                            "closedothers <count> sync=yes|no"
//   !stop                    stops the server from inside the message handler, then the program ends
//   !hold MS                 holds the loop for MS milliseconds (a long callback of a daemon's),
//                            then replies "held MS"
// SIGINT, SIGTERM or end of input on stdin stop it; it exits 0 after a clean shutdown, 2 when it
// cannot listen, 3 when the loop does not close cleanly.
#include <easylogging++.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/signal.h"
#include "base/websocket/server.h"

namespace ws = qel::base::websocket;
namespace uv = qel::base::uv;

namespace {

void _Print(const std::string& line) {
    std::cout << line << std::endl;
}

struct Client {
    std::shared_ptr<ws::IConnection> connection;
    bool flagged = false;
};

class EchoServer {
public:
    EchoServer(std::shared_ptr<uv::Loop> loop, ws::ServerOptions options) : _server(std::move(loop), options) {
        _server.OnConnection([this](const auto& connection) { _OnConnection(connection); });
        _server.OnDisconnection(
            [this](const auto& connection, uint16_t code, std::string_view) { _OnDisconnection(connection, code); });
        _server.OnMessage([this](const auto& connection, std::string_view payload, ws::Opcode opcode) {
            _OnMessage(connection, payload, opcode);
        });
    }

    ws::Server& Server() { return _server; }
    std::function<void()> onStopRequest;

private:
    void _OnConnection(const std::shared_ptr<ws::IConnection>& connection) {
        ++_connected;
        _clients.push_back({connection, false});
        _Print("CONNECTED " + std::to_string(connection->Id()) + " " + connection->RemoteAddress() + " " +
               std::to_string(connection->RemotePort()));
    }

    void _OnDisconnection(const std::shared_ptr<ws::IConnection>& connection, uint16_t code) {
        if (!_gone.insert(connection->Id()).second) {
            _Print("DOUBLE-DISCONNECT " + std::to_string(connection->Id()));
            return;
        }
        ++_disconnected;
        for (auto it = _clients.begin(); it != _clients.end();) {
            it = it->connection == connection ? _clients.erase(it) : it + 1;
        }
        _Print("DISCONNECTED " + std::to_string(connection->Id()) + " " + std::to_string(code));
    }

    void _OnMessage(const std::shared_ptr<ws::IConnection>& connection, std::string_view payload, ws::Opcode opcode) {
        if (opcode == ws::Opcode::Binary || payload.empty() || payload[0] != '!') {
            connection->Send(payload, opcode);
            return;
        }
        std::istringstream in{std::string(payload.substr(1))};
        std::string command;
        in >> command;
        if (command == "id") {
            connection->Send("id " + std::to_string(connection->Id()));
        } else if (command == "count") {
            connection->Send("count open=" + std::to_string(_server.Connections().size()) +
                             " connected=" + std::to_string(_connected) +
                             " disconnected=" + std::to_string(_disconnected));
        } else if (command == "send") {
            size_t count = 0;
            size_t size = 0;
            in >> count >> size;
            for (size_t i = 0; i < count; ++i) {
                std::string frame = "frame " + std::to_string(i);
                if (frame.size() < size) {
                    frame.append(size - frame.size(), '.');
                }
                connection->Send(frame);
            }
        } else if (command == "binary") {
            size_t size = 0;
            in >> size;
            std::string frame(size, '\0');
            for (size_t i = 0; i < size; ++i) {
                frame[i] = static_cast<char>(i % 256);
            }
            connection->Send(frame, ws::Opcode::Binary);
        } else if (command == "close") {
            unsigned code = ws::close_code::kNormal;
            in >> code;
            std::string reason;
            std::getline(in >> std::ws, reason);
            connection->Close(static_cast<uint16_t>(code), reason);
            bool sync = _gone.count(connection->Id()) == 1 && !connection->IsOpen();
            connection->Send("sent after close");
            _Print("CLOSE-SYNC " + std::to_string(connection->Id()) + (sync ? " yes" : " no"));
        } else if (command == "terminate") {
            connection->Terminate();
        } else if (command == "closeothers") {
            unsigned code = ws::close_code::kNormal;
            in >> code;
            for (auto& client : _clients) {
                client.flagged = client.connection != connection;
            }
            size_t closed = 0;
            bool sync = true;
            // As a heartbeat check does: close the first flagged client while there is one. The
            // disconnection handler removes it from the list inside Close, or this would not end.
            for (size_t guard = 0; guard < 10000; ++guard) {
                auto flagged = std::find_if(_clients.begin(), _clients.end(), [](const Client& c) { return c.flagged; });
                if (flagged == _clients.end()) {
                    break;
                }
                auto target = flagged->connection;
                size_t before = _clients.size();
                target->Close(static_cast<uint16_t>(code), "");
                if (_clients.size() != before - 1) {
                    sync = false;
                    flagged->flagged = false;  // so that the loop ends all the same
                }
                ++closed;
            }
            connection->Send("closedothers " + std::to_string(closed) + (sync ? " sync=yes" : " sync=no"));
        } else if (command == "hold") {
            long ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            connection->Send("held " + std::to_string(ms));
        } else if (command == "stop") {
            if (onStopRequest) {
                onStopRequest();
            }
        } else {
            connection->Send(payload, opcode);
        }
    }

    ws::Server _server;
    std::vector<Client> _clients;
    std::set<uint64_t> _gone;
    size_t _connected = 0;
    size_t _disconnected = 0;
};

class StderrLog : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        const el::LogMessage* message = data->logMessage();
        std::cerr << el::LevelHelper::convertToString(message->level()) << " " << message->message() << std::endl;
    }
};

int _Usage(const char* program) {
    std::cerr << "usage: " << program
              << " PORT [--host HOST] [--ping-ms N] [--max-message BYTES] [--max-queued BYTES]"
                 " [--max-buffered BYTES] [--max-connections N] [--max-sockets N] [--handshake-ms N]"
                 " [--budget PER_SECOND,BURST,PER_ADDRESS_PER_SECOND,PER_ADDRESS_BURST]"
              << std::endl;
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return _Usage(argv[0]);
    }
    // Log lines go to stderr, so that stdout carries only the lines above.
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(conf);
    el::Helpers::installLogDispatchCallback<StderrLog>("stderr");

    int port = std::atoi(argv[1]);
    std::string host;
    long pingMs = 2000;
    ws::ServerOptions options;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--host") {
            host = argv[i + 1];
        } else if (option == "--ping-ms") {
            pingMs = std::atol(argv[i + 1]);
        } else if (option == "--max-message") {
            options.maxMessageSize = static_cast<size_t>(std::atoll(argv[i + 1]));
        } else if (option == "--max-queued") {
            options.maxQueuedBytes = static_cast<size_t>(std::atoll(argv[i + 1]));
        } else if (option == "--max-buffered") {
            options.maxBufferedBytes = static_cast<size_t>(std::atoll(argv[i + 1]));
        } else if (option == "--max-connections") {
            options.maxConnections = static_cast<size_t>(std::atoll(argv[i + 1]));
        } else if (option == "--max-sockets") {
            options.maxSockets = static_cast<size_t>(std::atoll(argv[i + 1]));
        } else if (option == "--handshake-ms") {
            options.handshakeTimeout = std::chrono::milliseconds(std::atol(argv[i + 1]));
        } else if (option == "--budget") {
            qel::base::StrangerBudget::Policy policy;
            char comma = 0;
            std::istringstream text(argv[i + 1]);
            if (!(text >> policy.perSecond >> comma >> policy.burst >> comma >> policy.perAddressPerSecond >> comma >>
                  policy.perAddressBurst)) {
                return _Usage(argv[0]);
            }
            options.budget = std::make_shared<qel::base::StrangerBudget>(policy);
        } else {
            return _Usage(argv[0]);
        }
    }
    if (port < 0 || port > 65535) {
        return _Usage(argv[0]);
    }

    auto loop = uv::Loop::GetDefault();
    auto echo = std::make_unique<EchoServer>(loop, options);
    auto interrupt = loop->Resource<uv::Signal>();
    auto terminate = loop->Resource<uv::Signal>();
    // End of input on stdin stops the server too (when stdin is something the loop can watch).
    std::shared_ptr<uv::Poll> input;
    if (isatty(STDIN_FILENO) == 0) {
        input = loop->Resource<uv::Poll>(STDIN_FILENO);
    }

    bool stopped = false;
    auto stop = [&] {
        if (stopped) {
            return;
        }
        stopped = true;
        echo->Server().Stop();
        interrupt->Close();
        terminate->Close();
        if (input) {
            input->Close();
        }
        _Print("STOPPED");
    };
    echo->onStopRequest = stop;
    interrupt->OnSignal([&](int) { stop(); });
    terminate->OnSignal([&](int) { stop(); });
    interrupt->Start(SIGINT);
    terminate->Start(SIGTERM);
    if (input) {
        input->OnPoll([&](int) {
            char buffer[256];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n <= 0) {
                stop();
            }
        });
        input->OnError([&](int, const std::string&) { stop(); });
        input->Start(uv::Poll::Readable | uv::Poll::Disconnect);
    }

    echo->Server().StartAutoPing(std::chrono::milliseconds{pingMs});
    if (!echo->Server().Listen(static_cast<uint16_t>(port), host)) {
        std::cerr << "ws_echo_server: cannot listen on port " << port << (host.empty() ? "" : " of " + host)
                  << " (already in use?)" << std::endl;
        interrupt->Close();
        terminate->Close();
        if (input) {
            input->Close();
        }
        echo.reset();
        loop->CloseAll();
        return 2;
    }
    _Print("LISTENING " + std::to_string(echo->Server().Port()));

    loop->Run();
    echo.reset();
    int rc = loop->CloseAll();
    return rc == 0 ? 0 : 3;
}
