#include "supervisor/supervisor_logging.h"

#include <easylogging++.h>

#include <string>

#include "base/logger_configurator.h"

namespace qel::supervisor {

void ConfigureLogging(const std::string& logFile, bool debug, bool trace, bool standardOutput) {
    el::Configurations set;
    set.setToDefault();
    set.set(el::Level::Global, el::ConfigurationType::Filename, logFile);
    set.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
    set.set(el::Level::Global, el::ConfigurationType::Format, kLogFormat);
    set.set(el::Level::Global, el::ConfigurationType::SubsecondPrecision, "3");
    set.set(el::Level::Global, el::ConfigurationType::MaxLogFileSize,
            std::to_string(core::LoggerConfigurator::kMaxLogFileSize));
    if (!standardOutput) {
        set.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    }
    set.set(el::Level::Debug, el::ConfigurationType::Enabled, debug ? "true" : "false");
    set.set(el::Level::Trace, el::ConfigurationType::Enabled, trace ? "true" : "false");
    bool fallbackReported = false;
    core::LoggerConfigurator::ApplyToLogger(core::LoggerConfigurator::kDefaultLoggerId, set, fallbackReported);
}

}  // namespace qel::supervisor
