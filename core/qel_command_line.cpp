// GCC 12 reports -Wmaybe-uninitialized inside std::function for std::regex, which the option parser
// uses, when building with the sanitizers; the code in question is the standard library's.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "core/qel_command_line.h"

#include <cxxopts.hpp>

#include <stdexcept>

namespace qel::core {

QelCommandLine QelCommandLine::Parse(int argc, char** argv) {
    QelCommandLine commandLine;
    try {
        cxxopts::Options options(argc > 0 && argv[0] != nullptr ? argv[0] : "qel", " - example command line options");
        options.positional_help("[optional args]");
        options.add_options()("c,can", "can interface", cxxopts::value<std::string>())("D,daemon", "run as daemon")(
            "d,debug", "print debug info")("t,trace", "print trace info")(
            "q,quiet", "do not write logs to standard output")("help", "Print help");
        const cxxopts::ParseResult result = options.parse(argc, argv);

        commandLine.help = result.count("help") != 0;
        if (commandLine.help) {
            commandLine.helpText = options.help({"", "Group"});
        }
        commandLine.daemon = result.count("daemon") != 0;
        commandLine.debug = result.count("debug") != 0;
        commandLine.trace = result.count("trace") != 0;
        commandLine.quiet = result.count("quiet") != 0;
        commandLine.canGiven = result.count("can") != 0;
        if (commandLine.canGiven) {
            commandLine.canInterfaceName = result["can"].as<std::string>();
        }
    } catch (const cxxopts::exceptions::exception& e) {
        throw std::invalid_argument(e.what());
    }
    return commandLine;
}

}  // namespace qel::core
