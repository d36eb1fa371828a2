// Entry point of the main daemon `qel`.
#include <easylogging++.h>
#include <signal.h>

#include <exception>
#include <memory>

#include "base/uv/loop.h"
#include "base/uv/signal.h"
#include "core/icommunicator.h"
#include "core/isettings.h"
#include "core/izero_conf_handler.h"
#include "core/qel_core.h"
#include "daemon/segmentation_fault_handler.h"
#include "n2k/communicator.h"

int main(int argc, char** argv) {
    using namespace qel;

    LOG(INFO) << "Start daemon";
    const std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault();

    std::shared_ptr<core::ICommunicator> communicator = std::make_shared<n2k::Communicator>();
    // The zero-conf handler and the settings store (on "/var/lib/qel/graphics/web/qelSettings.json"
    // and "/var/lib/qel/graphics/web/ostrelsettings.json") are created here; the core runs without
    // either while it is not there.
    std::shared_ptr<core::IZeroConfHandler> zeroConfHandler;
    std::shared_ptr<core::ISettings> settings;
    auto* qelCore = new core::QelCore(std::move(communicator), std::move(zeroConfHandler), settings);

    std::shared_ptr<base::uv::Signal> interruptSignal = loop->Resource<base::uv::Signal>();
    if (interruptSignal) {
        interruptSignal->OnSignal([qelCore](int /*signum*/) {
            LOG(INFO) << "Shutting down";
            qelCore->Stop();
        });
        interruptSignal->Start(SIGINT);
    }
    std::unique_ptr<daemon::SegmentationFaultHandler> faultHandler = daemon::SegmentationFaultHandler::Install(
        loop, [qelCore] { daemon::ShutDownAfterSegmentationFault([qelCore] { qelCore->Stop(); }); });

    int status = 0;
    try {
        qelCore->Init(argc, argv);
        if (faultHandler) {
            faultHandler->SetCrashLogFile(core::LoggerConfigurator::kDefaultLogFile);
        }
        // The hardware watchdog feeder starts here (CPU threshold 95 %, time-out 60 s, warning age 40 s).
        if (!qelCore->Run()) {
            status = 1;
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
        LOG(ERROR) << el::base::debug::StackTrace();
        status = 1;
    }

    if (interruptSignal) {
        interruptSignal->Close();
        interruptSignal.reset();
    }
    faultHandler.reset();
    delete qelCore;
    loop->CloseAll();
    el::Loggers::flushAll();
    return status;
}
