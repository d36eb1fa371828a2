// Entry point of the main daemon. The core is built up here as its subsystems land.
#include <cxxopts.hpp>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    cxxopts::Options options("qel", "Digital-switching gateway daemon");
    options.add_options()
        ("D,daemon", "Run as a daemon")
        ("d,debug", "Enable debug output")
        ("t,trace", "Enable trace output")
        ("q,quiet", "No output on standard output")
        ("c,can", "CAN interface name", cxxopts::value<std::string>()->default_value("can0"))
        ("help", "Print this help");
    try {
        auto result = options.parse(argc, argv);
        if (result.count("help")) {
            std::cout << options.help() << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cout << "error parsing options: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
