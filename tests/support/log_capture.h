// Captures what the loggers write while a test runs, so tests can check exact log lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qel::test {

struct LogLine {
    std::string logger;   // "default", "critical", ...
    std::string level;    // "ERROR", "WARNING", "INFO", "DEBUG", "TRACE", ...
    std::string message;  // the text as written by the code, without the format around it
};

// Only one capture may exist at a time. While it lives every level of every logger is enabled.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Installs the capture's dispatch callback for the rest of the program, once. The logging library
    // does not guard its list of callbacks against threads that log meanwhile (gRPC polling threads),
    // so the tests' main installs it before any thread exists; a capture installs it if nobody has.
    static void InstallDispatch();

    std::vector<LogLine> Lines() const;
    // Messages only, in order, optionally of one level.
    std::vector<std::string> Messages(const std::string& level = "") const;
    bool Contains(const std::string& needle, const std::string& level = "") const;
    size_t Count(const std::string& needle, const std::string& level = "") const;
    void Clear();

    void Add(LogLine line);

private:
    mutable std::mutex _mutex;
    std::vector<LogLine> _lines;
};

}  // namespace qel::test
