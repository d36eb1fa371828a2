// The daemon's zero-conf handler on its own, for the system tests: the real AvahiZeroConfHandler as
// main creates it (the graphics package's service files, 2 s delayed start, browse passes every
// 10 s), driven from stdin, talking to the real avahi-daemon.
//
//   zero_conf_node [--log-file PATH] [--trace]
//
// Reads commands from stdin, one a line (fields separated by '|'):
//   "add NAME|TYPE|PORT[|TXT...]"   AddConfigEntry
//   "browse KEY|TYPE[|stop]"        AddServiceBrowser; with "stop" the browser asks to be removed
//   "reload"                        ReloadConfigs
// Prints, one line each on stdout (flushed):
//   "READY <pid>"                   once Start has been called
//   "FOUND KEY|NAME|TYPE|HOST|ADDRESS|PORT|IPV6|INTERFACE"   each resolved instance (browse thread)
//   "STOPPED"                       after SIGINT, once the handler has stopped
#include <easylogging++.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/uv/loop.h"
#include "base/uv/signal.h"
#include "core/zero_conf_exception.h"
#include "daemon/avahi_zero_conf_handler.h"
#include "tests/support/stdin_lines.h"
#include "tests/support/tool_logging.h"

namespace uv = qel::base::uv;
namespace core = qel::core;

namespace {

std::mutex g_printMutex;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_printMutex);
    std::cout << line << std::endl;
}

std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, '|')) {
        fields.push_back(field);
    }
    return fields;
}

class Node {
public:
    void Run() {
        const auto loop = uv::Loop::GetDefault();
        _handler = std::make_shared<qel::daemon::AvahiZeroConfHandler>();
        try {
            _handler->Start();
        } catch (const core::ZeroConfException& e) {
            LOG(ERROR) << e.what();
        }
        _signal = loop->Resource<uv::Signal>();
        _signal->OnSignal([this](int) { _Stop(); });
        _signal->Start(SIGINT);
        _input = std::make_unique<qel::test::StdinLines>(loop, [this](const std::string& line) { _Command(line); });
        Print("READY " + std::to_string(getpid()));
        loop->Run();
        _handler.reset();  // waits for a browse pass that still runs
        Print("STOPPED");
    }

private:
    void _Command(const std::string& line) {
        const size_t blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::vector<std::string> fields = Fields(blank == std::string::npos ? "" : line.substr(blank + 1));
        if (verb == "add" && fields.size() >= 3) {
            core::ZeroConfHandlerConfigEntry entry;
            entry.name = fields[0];
            entry.type = fields[1];
            entry.port = static_cast<uint16_t>(std::stoi(fields[2]));
            entry.txtRecords.assign(fields.begin() + 3, fields.end());
            _handler->AddConfigEntry(entry);
        } else if (verb == "browse" && fields.size() >= 2) {
            const std::string key = fields[0];
            const bool stop = fields.size() > 2 && fields[2] == "stop";
            _handler->AddServiceBrowser(
                key, fields[1],
                [key, stop](const core::BrowseServiceResult& r) {
                    Print("FOUND " + key + "|" + r.name + "|" + r.type + "|" + r.hostName + "|" + r.address + "|" +
                          std::to_string(r.port) + "|" + (r.isIpv6 ? "1" : "0") + "|" + std::to_string(r.interface));
                    return stop ? core::BrowseContinuation::Stop : core::BrowseContinuation::Continue;
                },
                [](const std::string&) { return core::BrowseContinuation::Continue; });
        } else if (verb == "reload") {
            _handler->ReloadConfigs();
        } else {
            std::cerr << "unknown command: " << line << std::endl;
        }
    }

    void _Stop() {
        _handler->Stop();
        _signal->Close();
        _input->Close();
        uv::Loop::GetDefault()->Stop();
    }

    std::shared_ptr<qel::daemon::AvahiZeroConfHandler> _handler;
    std::shared_ptr<uv::Signal> _signal;
    std::unique_ptr<qel::test::StdinLines> _input;
};

}  // namespace

int main(int argc, char** argv) {
    std::string logFile;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--log-file" && i + 1 < argc) {
            logFile = argv[++i];
        } else if (arg == "--trace") {
            trace = true;
        } else {
            std::cerr << "usage: zero_conf_node [--log-file PATH] [--trace]" << std::endl;
            return 2;
        }
    }
    qel::test::ConfigureToolLogging(logFile, trace);
    Node node;
    node.Run();
    return 0;
}
