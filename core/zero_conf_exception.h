// The failure of the zero-conf handler to publish or browse.
#pragma once

#include <exception>
#include <string>

namespace qel::core {

class ZeroConfException : public std::exception {
public:
    ZeroConfException(const std::string& text, const std::string& file, int line, const std::string& function)
        : _message("EXCEPTION: " + text + ", file " + file + " line " + std::to_string(line) + "function " +
                   function) {}

    const char* what() const noexcept override { return _message.c_str(); }

private:
    std::string _message;
};

}  // namespace qel::core
