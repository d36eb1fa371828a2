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
#include "core/settings.h"
#include "daemon/avahi_zero_conf_handler.h"
#include "daemon/watchdog.h"
#include "base/segmentation_fault_handler.h"
#include "n2k/communicator.h"

int main(int argc, char** argv) {
    using namespace qel;

    LOG(INFO) << "Start daemon";
    const std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault();

    std::shared_ptr<core::ICommunicator> communicator = std::make_shared<n2k::Communicator>();
    std::shared_ptr<core::IZeroConfHandler> zeroConfHandler = std::make_shared<daemon::AvahiZeroConfHandler>();
    std::shared_ptr<core::ISettings> settings = std::make_shared<core::Settings>(
        "/var/lib/qel/graphics/web/qelSettings.json", "/var/lib/qel/graphics/web/ostrelsettings.json");
    // A raw pointer, so that the signal and fault callbacks below can copy it without sharing
    // ownership. It is deleted near the end of main, and nothing that captured it may run after
    // that.
    auto* qelCore = new core::QelCore(std::move(communicator), std::move(zeroConfHandler), settings);

    std::shared_ptr<base::uv::Signal> interruptSignal = loop->Resource<base::uv::Signal>();
    if (interruptSignal) {
        interruptSignal->OnSignal([qelCore](int /*signum*/) {
            LOG(INFO) << "Shutting down";
            qelCore->Stop();
        });
        interruptSignal->Start(SIGINT);
    }
    std::unique_ptr<base::SegmentationFaultHandler> faultHandler = base::SegmentationFaultHandler::Install(
        loop, [qelCore] { base::ShutDownAfterSegmentationFault([qelCore] { qelCore->Stop(); }); });

    int status = 0;
    try {
        qelCore->Init(argc, argv);
        if (faultHandler) {
            faultHandler->SetCrashLogFile(core::LoggerConfigurator::kDefaultLogFile);
        }
        // Opened only now: after a fork the device belongs to the child that runs the loop.
        daemon::WatchDog watchDog(95.0, 60, 40);
        // Above 95 percent CPU load the feeding pauses. The device is asked for a time-out of 60
        // seconds, and from 40 seconds without a keep-alive the gap also goes to the critical log.
        // The object lives inside the try block, so its timer is closed before the loop's handles
        // are.
        watchDog.Init();
        if (!qelCore->Run()) {
            status = 1;
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
        LOG(ERROR) << el::base::debug::StackTrace();
        status = 1;
    }

    // The order matters from here on: both handlers hold the raw core pointer, so they go before
    // the core is deleted. The loop closes its remaining handles last, and the log is flushed
    // after that to keep the final lines.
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
