// Sets up the main daemon's two loggers:
//   "default"  - every log line of the daemon, to /var/log/qel.log and standard output;
//   "critical" - the hardware watchdog's reports, to /var/lib/qel/qel-critical.log and standard output.
// Both write "%datetime{%y-%M-%d %H:%m:%s.%g} [%level] %msg" with three sub-second digits, and a log
// file that has reached 10485760 bytes is emptied before the next line is written to it.
//
// The configurator holds one configuration set per logger. Applying a set merges it into the
// logger: entries in the set replace the logger's entries of the same level and type, all others
// stay. So start-up and the log-level call switch single settings (debug, trace, standard output)
// by putting just those entries into the default set and applying it.
#pragma once

#include <easylogging++.h>

#include <cstddef>
#include <string>

namespace qel::core {

class LoggerConfigurator {
public:
    static constexpr const char* kDefaultLoggerId = "default";
    static constexpr const char* kCriticalLoggerId = "critical";
    static constexpr const char* kDefaultLogFile = "/var/log/qel.log";
    static constexpr const char* kCriticalLogFile = "/var/lib/qel/qel-critical.log";
    static constexpr const char* kLogFormat = "%datetime{%y-%M-%d %H:%m:%s.%g} [%level] %msg";
    static constexpr std::size_t kMaxLogFileSize = 10485760;

    // Both sets start empty; the paths are only used by Configure.
    explicit LoggerConfigurator(std::string defaultLogFile = kDefaultLogFile,
                                std::string criticalLogFile = kCriticalLogFile);

    LoggerConfigurator(const LoggerConfigurator&) = delete;
    LoggerConfigurator& operator=(const LoggerConfigurator&) = delete;

    // Creates the "critical" logger if needed, fills both sets with the full set-up and applies them.
    void Configure();

    // Merges the default set into "default" and the critical set into "critical". A log file that
    // cannot be written is left out: that logger then writes to standard output only, which is
    // reported once.
    void ApplyConfiguration();

    // The sets themselves, for callers that change single entries before ApplyConfiguration.
    el::Configurations& DefaultConfigurations() { return _defaultConfigurations; }
    el::Configurations& CriticalConfigurations() { return _criticalConfigurations; }

    // Shorthands for the switches, all on the default set: a level on or off (debug, trace), and
    // standard output on or off for every level (off for the daemon and quiet options).
    void SetLevelEnabled(el::Level level, bool enabled);
    void SetStandardOutput(bool enabled);

    // Applies one set to one logger the way ApplyConfiguration does (the file size limit, the
    // fallback to standard output when the file cannot be written) and switches on the strict size
    // check; for a daemon that keeps a single logger with a set of its own.
    static void ApplyToLogger(const char* loggerId, el::Configurations& set, bool& fallbackReported);

    // Whether a level of the logger writes at all; for log lines that are costly to build.
    static bool IsLevelEnabled(el::Level level, const char* loggerId = kDefaultLoggerId);

private:
    // Applies one set to one logger; reports a log file that cannot be written once per flag.
    static void _Apply(const char* loggerId, el::Configurations& set, bool& fallbackReported);

    el::Configurations _defaultConfigurations;
    el::Configurations _criticalConfigurations;
    std::string _defaultLogFile;
    std::string _criticalLogFile;
    bool _defaultFallbackReported = false;
    bool _criticalFallbackReported = false;
};

}  // namespace qel::core
