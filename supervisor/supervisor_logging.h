// The supervisor's one logger, "default": every level to the log file in the format
// "%datetime{%y-%M-%d %H:%m:%s.%g} [%level] [%file:%line] [%func] %msg", emptied when it has reached
// 10485760 bytes, and to standard output unless switched off.
#pragma once

#include <string>

namespace qel::supervisor {

inline constexpr const char* kLogFormat = "%datetime{%y-%M-%d %H:%m:%s.%g} [%level] [%file:%line] [%func] %msg";

void ConfigureLogging(const std::string& logFile, bool debug, bool trace, bool standardOutput);

}  // namespace qel::supervisor
