// Entry point of the administration daemon.
#include <cxxopts.hpp>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    cxxopts::Options options("qel-supervisor", "Administration daemon");
    options.add_options()
        ("D,daemon", "Run as a daemon")
        ("d,debug", "Enable debug output")
        ("t,trace", "Enable trace output")
        ("q,quiet", "No output on standard output")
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
