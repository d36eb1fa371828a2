// The daemon's watchdog feeder on its own, for the system tests: the real WatchDog on the real
// device ("/dev/watchdog", softdog in the box), fed from the default loop, with busy threads on
// command to drive the process's CPU load over the threshold.
//
//   watchdog_node [--threshold PERCENT] [--timeout S] [--warning S] [--first-ms MS] [--interval-ms MS]
//                 [--log-file PATH] [--critical-log-file PATH] [--trace]
//
// Defaults are the daemon's (95 %, 60 s, 40 s, first feed after 1000 ms, then every 10000 ms).
// Reads commands from stdin, one a line: "busy" starts a thread that spins, "idle" stops them all.
// Prints "READY <pid>" once Init has run, "STOPPED" after SIGINT.
#include <easylogging++.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/uv/loop.h"
#include "base/uv/signal.h"
#include "daemon/watchdog.h"
#include "tests/support/stdin_lines.h"
#include "tests/support/tool_logging.h"

namespace uv = qel::base::uv;

namespace {

struct Options {
    double threshold = 95.0;
    int timeout = 60;
    int warning = 40;
    int firstMs = 1000;
    int intervalMs = 10000;
    std::string logFile;
    std::string criticalLogFile;
    bool trace = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--trace") {
            options.trace = true;
        } else if (!hasValue) {
            return false;
        } else if (arg == "--threshold") {
            options.threshold = std::stod(argv[++i]);
        } else if (arg == "--timeout") {
            options.timeout = std::stoi(argv[++i]);
        } else if (arg == "--warning") {
            options.warning = std::stoi(argv[++i]);
        } else if (arg == "--first-ms") {
            options.firstMs = std::stoi(argv[++i]);
        } else if (arg == "--interval-ms") {
            options.intervalMs = std::stoi(argv[++i]);
        } else if (arg == "--log-file") {
            options.logFile = argv[++i];
        } else if (arg == "--critical-log-file") {
            options.criticalLogFile = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

void ConfigureLogging(const Options& options) {
    el::Loggers::getLogger("critical");  // the watchdog's reports
    qel::test::ConfigureToolLogging(options.logFile, options.trace);
    if (!options.criticalLogFile.empty()) {
        el::Configurations critical;
        critical.setToDefault();
        critical.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        critical.setGlobally(el::ConfigurationType::ToFile, "true");
        critical.setGlobally(el::ConfigurationType::Filename, options.criticalLogFile);
        critical.setGlobally(el::ConfigurationType::Format, "%datetime %level %msg");
        el::Loggers::reconfigureLogger("critical", critical);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << "usage: watchdog_node [--threshold PERCENT] [--timeout S] [--warning S] [--first-ms MS] "
                     "[--interval-ms MS] [--log-file PATH] [--critical-log-file PATH] [--trace]"
                  << std::endl;
        return 2;
    }
    ConfigureLogging(options);

    const auto loop = uv::Loop::GetDefault();
    qel::daemon::WatchDog::Platform platform;
    platform.firstFeed = std::chrono::milliseconds(options.firstMs);
    platform.feedInterval = std::chrono::milliseconds(options.intervalMs);
    auto watchDog = std::make_unique<qel::daemon::WatchDog>(options.threshold, options.timeout, options.warning,
                                                            std::move(platform));
    watchDog->Init();

    std::atomic<bool> spin{false};
    std::vector<std::thread> busy;
    auto idle = [&] {
        spin = false;
        for (std::thread& thread : busy) {
            thread.join();
        }
        busy.clear();
    };
    qel::test::StdinLines input(loop, [&](const std::string& line) {
        if (line == "busy") {
            spin = true;
            busy.emplace_back([&spin] {
                volatile unsigned long counter = 0;
                while (spin) {
                    counter = counter + 1;
                }
            });
        } else if (line == "idle") {
            idle();
        }
    });
    auto interrupt = loop->Resource<uv::Signal>();
    interrupt->OnSignal([&](int) {
        input.Close();
        interrupt->Close();
        loop->Stop();
    });
    interrupt->Start(SIGINT);

    std::cout << "READY " << getpid() << std::endl;
    loop->Run();
    idle();
    watchDog.reset();
    loop->CloseAll();
    std::cout << "STOPPED" << std::endl;
    return 0;
}
