// The command line of `qel-supervisor`: -D/--daemon, -d/--debug, -t/--trace, -q/--quiet, --help.
#pragma once

#include <string>

namespace qel::supervisor {

struct SupervisorCommandLine {
    bool help = false;
    std::string helpText;  // the option help, filled when help was asked for
    bool daemon = false;
    bool debug = false;
    bool trace = false;
    bool quiet = false;

    // Throws std::invalid_argument with the parser's explanation for an option that is not
    // declared or is given a value.
    static SupervisorCommandLine Parse(int argc, char** argv);
};

}  // namespace qel::supervisor
