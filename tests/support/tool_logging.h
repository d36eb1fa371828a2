// Logging of the test programs that the system tests drive: nothing on standard output (the
// programs speak to the tests there), everything to the given file, trace only when asked for.
#pragma once

#include <easylogging++.h>

#include <string>

namespace qel::test {

inline void ConfigureToolLogging(const std::string& logFile, bool trace) {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    if (logFile.empty()) {
        conf.setGlobally(el::ConfigurationType::Enabled, "false");
    } else {
        conf.setGlobally(el::ConfigurationType::ToFile, "true");
        conf.setGlobally(el::ConfigurationType::Filename, logFile);
        conf.setGlobally(el::ConfigurationType::Format, "%datetime %level %msg");
        if (!trace) {
            conf.set(el::Level::Trace, el::ConfigurationType::Enabled, "false");
        }
    }
    el::Loggers::reconfigureAllLoggers(conf);
}

}  // namespace qel::test
