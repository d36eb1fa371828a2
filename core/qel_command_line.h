// The command line of `qel`.
#pragma once

#include <string>

namespace qel::core {

struct QelCommandLine {
    bool help = false;
    std::string helpText;  // the option help, filled when help was asked for
    bool daemon = false;
    bool debug = false;
    bool trace = false;
    bool quiet = false;
    bool canGiven = false;
    std::string canInterfaceName;

    // An option counts when it occurs at least once. Throws std::invalid_argument with the parser's
    // explanation for an option that is not declared, a missing value or a malformed one.
    static QelCommandLine Parse(int argc, char** argv);
};

}  // namespace qel::core
