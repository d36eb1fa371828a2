// Thrown by the direction of a parser that its message never travels (GetMessage of a message that
// is only sent, GetRawMessage of one that is only received).
#pragma once

#include <exception>
#include <string>

namespace qel::base {

class MessageParsingNotImplementedException : public std::exception {
public:
    // what() is "EXCEPTION: <message>, file <file> line <line>function <function>"; the missing
    // blank before "function" is part of the text that log readers know.
    MessageParsingNotImplementedException(const std::string& message, const std::string& file, int line,
                                          const std::string& function)
        : _text("EXCEPTION: " + message + ", file " + file + " line " + std::to_string(line) + "function " +
                function) {}

    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

}  // namespace qel::base
