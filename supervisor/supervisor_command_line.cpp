// GCC 12 reports -Wmaybe-uninitialized inside std::function for std::regex, which the option parser
// uses, when building with the sanitizers; the code in question is the standard library's.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "supervisor/supervisor_command_line.h"

#include <cxxopts.hpp>

#include <stdexcept>

namespace qel::supervisor {

SupervisorCommandLine SupervisorCommandLine::Parse(int argc, char** argv) {
    SupervisorCommandLine commandLine;
    try {
        cxxopts::Options options(argc > 0 && argv[0] != nullptr ? argv[0] : "qel-supervisor",
                                 " - example command line options");
        options.positional_help("[optional args]");
        options.add_options("")("D,daemon", "run as daemon")("d,debug", "print debug info")(
            "t,trace", "print trace info")("q,quiet", "do not write logs to standard output")("help", "Print help");
        const cxxopts::ParseResult result = options.parse(argc, argv);
        commandLine.help = result.count("help") != 0;
        if (commandLine.help) {
            commandLine.helpText = options.help({"", "Group"});
        }
        commandLine.daemon = result.count("daemon") != 0;
        commandLine.debug = result.count("debug") != 0;
        commandLine.trace = result.count("trace") != 0;
        commandLine.quiet = result.count("quiet") != 0;
    } catch (const cxxopts::exceptions::exception& e) {
        throw std::invalid_argument(e.what());
    }
    return commandLine;
}

}  // namespace qel::supervisor
