#include "base/logger_configurator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

namespace qel::core {
namespace {

// easylogging++ checks a file's size both before a line is written (StrictLogFileSizeCheck) and
// again when the line has been flushed, and truncates in either place. With a flush after every
// line, the line that makes the file reach its limit is erased at once and never seen. Our rule is
// to empty a file only before a line, once it has reached the limit, so that line stays until the
// next one. The library's own limit is therefore set to 0 (off) and this builder, which the
// library calls for every line just before it writes it (under its global lock), does the check.
class SizeLimitedLogBuilder : public el::base::DefaultLogBuilder {
public:
    explicit SizeLimitedLogBuilder(std::size_t maxFileSize) : _maxFileSize(maxFileSize) {}

    el::base::type::string_t build(const el::LogMessage* message, bool appendNewLine) const override {
        _EmptyFileWhenFull(message);
        return el::base::DefaultLogBuilder::build(message, appendNewLine);
    }

private:
    void _EmptyFileWhenFull(const el::LogMessage* message) const {
        el::base::TypedConfigurations* typed = message->logger()->typedConfigurations();
        const el::Level level = message->level();
        if (typed == nullptr || !typed->toFile(level)) {
            return;
        }
        el::base::type::fstream_t* stream = typed->fileStream(level);
        if (stream == nullptr) {
            return;
        }
        stream->flush();
        const std::string& path = typed->filename(level);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) < _maxFileSize) {
            return;
        }
        // The library opens log files in append mode, so the next write lands at the new end: 0.
        if (::truncate(path.c_str(), 0) != 0) {
            return;  // nothing better to do than keep writing to the full file
        }
    }

    std::size_t _maxFileSize;
};

// Whether the log file can be opened for appending, creating its directory as the library would.
bool CanWriteLogFile(const std::string& path) {
    const std::filesystem::path file(path);
    std::error_code error;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), error);
    }
    std::ofstream probe(path, std::ios::out | std::ios::app);
    return probe.is_open();
}

std::size_t ParseSize(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
}

}  // namespace

LoggerConfigurator::LoggerConfigurator(std::string defaultLogFile, std::string criticalLogFile)
    : _defaultLogFile(std::move(defaultLogFile)), _criticalLogFile(std::move(criticalLogFile)) {}

void LoggerConfigurator::Configure() {
    el::Loggers::addFlag(el::LoggingFlag::MultiLoggerSupport);
    el::Loggers::getLogger(kCriticalLoggerId, true);

    const std::string maxSize = std::to_string(kMaxLogFileSize);
    _criticalConfigurations.set(el::Level::Global, el::ConfigurationType::Filename, _criticalLogFile);
    _criticalConfigurations.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
    _criticalConfigurations.set(el::Level::Global, el::ConfigurationType::Format, kLogFormat);
    _criticalConfigurations.set(el::Level::Global, el::ConfigurationType::SubsecondPrecision, "3");
    _criticalConfigurations.set(el::Level::Global, el::ConfigurationType::MaxLogFileSize, maxSize);

    _defaultConfigurations.setToDefault();
    _defaultConfigurations.set(el::Level::Global, el::ConfigurationType::Filename, _defaultLogFile);
    _defaultConfigurations.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
    _defaultConfigurations.set(el::Level::Global, el::ConfigurationType::Format, kLogFormat);
    _defaultConfigurations.set(el::Level::Global, el::ConfigurationType::SubsecondPrecision, "3");
    _defaultConfigurations.set(el::Level::Global, el::ConfigurationType::MaxLogFileSize, maxSize);

    ApplyConfiguration();
}

void LoggerConfigurator::ApplyConfiguration() {
    _Apply(kDefaultLoggerId, _defaultConfigurations, _defaultFallbackReported);
    _Apply(kCriticalLoggerId, _criticalConfigurations, _criticalFallbackReported);
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
}

void LoggerConfigurator::ApplyToLogger(const char* loggerId, el::Configurations& set, bool& fallbackReported) {
    _Apply(loggerId, set, fallbackReported);
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
}

void LoggerConfigurator::SetLevelEnabled(el::Level level, bool enabled) {
    _defaultConfigurations.set(level, el::ConfigurationType::Enabled, enabled ? "true" : "false");
}

bool LoggerConfigurator::IsLevelEnabled(el::Level level, const char* loggerId) {
    el::Logger* logger = el::Loggers::getLogger(loggerId, false);
    return logger != nullptr && logger->enabled(level);
}

void LoggerConfigurator::SetStandardOutput(bool enabled) {
    _defaultConfigurations.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, enabled ? "true" : "false");
}

void LoggerConfigurator::_Apply(const char* loggerId, el::Configurations& set, bool& fallbackReported) {
    // Every distinct file the set names must be writable, or the set's file output is dropped.
    std::set<std::string> files;
    std::string unwritable;
    const el::Configuration* sizeEntry = nullptr;
    for (el::Configuration* entry : set.list()) {
        if (entry->configurationType() == el::ConfigurationType::Filename) {
            files.insert(entry->value());
        } else if (entry->configurationType() == el::ConfigurationType::MaxLogFileSize &&
                   (sizeEntry == nullptr || entry->level() == el::Level::Global)) {
            sizeEntry = entry;
        }
    }
    for (const std::string& file : files) {
        if (!CanWriteLogFile(file)) {
            unwritable = file;
            break;
        }
    }

    // The copy handed to the library: global entries first, so that merging it keeps the set's
    // level-specific entries (the library applies a global entry to every level).
    el::Configurations applied;
    for (const bool global : {true, false}) {
        for (el::Configuration* entry : set.list()) {
            if ((entry->level() == el::Level::Global) != global) {
                continue;
            }
            if (entry->configurationType() == el::ConfigurationType::Filename && !unwritable.empty()) {
                continue;
            }
            const std::string value =
                entry->configurationType() == el::ConfigurationType::MaxLogFileSize ? "0" : entry->value();
            applied.set(entry->level(), entry->configurationType(), value);
        }
    }
    if (!unwritable.empty()) {
        applied.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
        applied.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "true");
    }

    el::Logger* logger = el::Loggers::getLogger(loggerId, true);
    if (sizeEntry != nullptr) {
        const std::size_t maxSize = ParseSize(sizeEntry->value());
        el::LogBuilderPtr builder;
        if (maxSize > 0) {
            builder = std::make_shared<SizeLimitedLogBuilder>(maxSize);
        } else {
            builder = std::make_shared<el::base::DefaultLogBuilder>();
        }
        el::base::threading::ScopedLock lock(ELPP->lock());
        logger->setLogBuilder(builder);
    }
    el::Loggers::reconfigureLogger(logger, applied);

    if (!unwritable.empty() && !fallbackReported) {
        fallbackReported = true;
        LOG(WARNING) << "Cannot write log file " << unwritable << ", logger \"" << loggerId
                     << "\" writes to standard output only.";
    }
}

}  // namespace qel::core
