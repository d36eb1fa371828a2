#include "support/test_scripts.h"

#include <sys/stat.h>

#include <sstream>
#include <utility>

#include "support/temp_directory.h"

namespace qel::test {

TestScripts::TestScripts(std::string directory) : _directory(std::move(directory)) {}

std::string TestScripts::Add(const std::string& name, const std::string& extra) {
    const std::string path = _directory + "/" + name;
    const std::string base = "'" + _directory + "/" + name + ".'\"$1\"";
    TempDirectory::Write(path, "#!/bin/sh\n"
                               "printf '%s\\n' \"" + name + " $*\" >> '" + _directory + "/calls'\n"
                               "if [ -f " + base + ".out ]; then cat " + base + ".out; fi\n" +
                               extra + "\n"
                               "if [ -f " + base + ".status ]; then exit \"$(cat " + base + ".status)\"; fi\n"
                               "exit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

void TestScripts::SetOutput(const std::string& name, const std::string& argument, const std::string& text) {
    TempDirectory::Write(_directory + "/" + name + "." + argument + ".out", text);
}

void TestScripts::SetExitCode(const std::string& name, const std::string& argument, int code) {
    TempDirectory::Write(_directory + "/" + name + "." + argument + ".status", std::to_string(code));
}

std::vector<std::string> TestScripts::Calls() const {
    std::vector<std::string> calls;
    std::istringstream lines(TempDirectory::Read(_directory + "/calls").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(line);
    }
    return calls;
}

}  // namespace qel::test
