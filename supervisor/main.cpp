// Entry point of the administration daemon `qel-supervisor`.
#include <easylogging++.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "base/uv/loop.h"
#include "base/uv/signal.h"
#include "base/segmentation_fault_handler.h"
#include "supervisor/supervisor.h"
#include "supervisor/supervisor_command_line.h"
#include "supervisor/supervisor_constants.h"
#include "supervisor/supervisor_environment.h"
#include "supervisor/supervisor_logging.h"

int main(int argc, char** argv) {
    using namespace qel;

    supervisor::SupervisorCommandLine commandLine;
    try {
        commandLine = supervisor::SupervisorCommandLine::Parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cout << "error parsing options: " << e.what() << std::endl;
        return 1;
    }
    if (commandLine.help) {
        std::cout << commandLine.helpText << std::endl;
        return 0;
    }

    bool daemonised = false;
    if (commandLine.daemon) {
        // Whatever is buffered would otherwise be written a second time by the child.
        std::cout.flush();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid > 0) {
            _exit(0);
        }
        if (pid == 0) {
            setsid();
            daemonised = true;
        }
        // Without a child the daemon stays in the foreground.
    }

    const supervisor::SupervisorEnvironment& environment = supervisor::SupervisorEnvironment::Get();
    supervisor::ConfigureLogging(environment.Path(supervisor::kLogFile), commandLine.debug, commandLine.trace,
                                 !daemonised && !commandLine.quiet);
    LOG(DEBUG) << "Debug output enabled";
    LOG(TRACE) << "Trace output enabled";
    if (!environment.invalidPort.empty()) {
        LOG(WARNING) << "QEL_SUPERVISOR_PORT is not a port number: " << environment.invalidPort;
    }

    const std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault();
    std::shared_ptr<base::uv::Signal> interruptSignal = loop->Resource<base::uv::Signal>();

    supervisor::Supervisor::Options options;
    options.root = environment.root;
    options.port = environment.port;
    options.qelTarget = environment.qelTarget;
    options.loop = loop;
    auto supervisor = std::make_shared<supervisor::Supervisor>(options);
    supervisor->Init();
    LOG(INFO) << "supervisor initialized";

    supervisor::Supervisor* stopTarget = supervisor.get();
    if (interruptSignal) {
        interruptSignal->OnSignal([stopTarget](int /*signum*/) {
            LOG(INFO) << "Shutting down";
            stopTarget->Stop();
        });
        interruptSignal->Start(SIGINT);
    }
    // A SIGSEGV sent by another process asks for the same orderly stop; a real fault is reported and
    // ends the process, because it cannot be survived.
    std::unique_ptr<base::SegmentationFaultHandler> faultHandler =
        base::SegmentationFaultHandler::Install(loop, [stopTarget] {
            LOG(INFO) << "Caught segmentation fault, cleaning up before exit!";
            LOG(ERROR) << el::base::debug::StackTrace();
            stopTarget->Stop();
        });
    if (faultHandler) {
        faultHandler->SetCrashLogFile(environment.Path(supervisor::kLogFile));
    }

    // A server that cannot listen (the port is taken, most likely by a supervisor already running)
    // ends the daemon with status 1, so that whatever started it can tell this from a clean stop.
    const bool served = supervisor->Start();
    if (!served) {
        LOG(ERROR) << "Websocket server failed to start. Is qel-supervisor already running? Aborting...";
    }

    if (interruptSignal) {
        interruptSignal->Close();
        interruptSignal.reset();
    }
    faultHandler.reset();
    supervisor.reset();
    loop->CloseAll();
    el::Loggers::flushAll();
    return served ? 0 : 1;
}
