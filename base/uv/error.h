// The names and texts of the event loop's error codes, for log lines.
#pragma once

#include <string>

namespace qel::base::uv {

// The symbolic name of an error code, such as "ECONNREFUSED".
std::string ErrorName(int code);
// The readable text of an error code, such as "connection refused".
std::string ErrorText(int code);

}  // namespace qel::base::uv
