#include "support/log_capture.h"

#include <easylogging++.h>

#include <stdexcept>

namespace qel::test {
namespace {

LogCapture* g_capture = nullptr;
std::mutex g_captureMutex;

class CaptureCallback : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        std::lock_guard<std::mutex> lock(g_captureMutex);
        if (g_capture == nullptr || data == nullptr || data->logMessage() == nullptr) {
            return;
        }
        const el::LogMessage* msg = data->logMessage();
        g_capture->Add(LogLine{msg->logger()->id(), el::LevelHelper::convertToString(msg->level()),
                               msg->message()});
    }
};

std::once_flag g_installOnce;

}  // namespace

void LogCapture::InstallDispatch() {
    std::call_once(g_installOnce, [] {
        el::Helpers::installLogDispatchCallback<CaptureCallback>("qel-test-capture");
        el::Helpers::logDispatchCallback<CaptureCallback>("qel-test-capture")->setEnabled(true);
    });
}

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(g_captureMutex);
        if (g_capture != nullptr) {
            throw std::logic_error("only one LogCapture at a time");
        }
        g_capture = this;
    }
    InstallDispatch();
    el::Loggers::addFlag(el::LoggingFlag::HierarchicalLogging);
    el::Loggers::setLoggingLevel(el::Level::Global);
    for (const std::string& id : {std::string("default"), std::string("critical")}) {
        el::Logger* logger = el::Loggers::getLogger(id);
        el::Configurations* conf = logger->configurations();
        conf->set(el::Level::Global, el::ConfigurationType::Enabled, "true");
        conf->set(el::Level::Global, el::ConfigurationType::ToStandardOutput,
                  std::getenv("QEL_TEST_LOG") != nullptr ? "true" : "false");
        conf->set(el::Level::Global, el::ConfigurationType::ToFile, "false");
        logger->reconfigure();
    }
}

LogCapture::~LogCapture() {
    // The callback stays installed: it does nothing while no capture exists.
    std::lock_guard<std::mutex> lock(g_captureMutex);
    g_capture = nullptr;
}

void LogCapture::Add(LogLine line) {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back(std::move(line));
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
}

std::vector<std::string> LogCapture::Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const LogLine& line : Lines()) {
        if (level.empty() || line.level == level) {
            out.push_back(line.message);
        }
    }
    return out;
}

size_t LogCapture::Count(const std::string& needle, const std::string& level) const {
    size_t n = 0;
    for (const std::string& m : Messages(level)) {
        if (m.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::Contains(const std::string& needle, const std::string& level) const {
    return Count(needle, level) > 0;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.clear();
}

}  // namespace qel::test
