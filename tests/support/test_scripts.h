// Small shell scripts that stand in for the image's programs in the supervisor's tests. Each
// records its call ("<name> <arguments>") in the calls file, prints the text of the file
// "<name>.<first argument>.out" when there is one and exits with the number in
// "<name>.<first argument>.status" (0 when there is none). The behaviour files live in the
// script directory, so a test sets them up before it runs the code under test.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "supervisor/script_runner.h"

namespace qel::test {

class TestScripts {
public:
    explicit TestScripts(std::string directory);

    // Creates the script `name` and returns its path. `extra` is shell text run before it exits.
    std::string Add(const std::string& name, const std::string& extra = "");
    // What `name` prints and the status it exits with when its first argument is `argument`.
    void SetOutput(const std::string& name, const std::string& argument, const std::string& text);
    void SetExitCode(const std::string& name, const std::string& argument, int code);
    // The recorded calls, one "<name> <arguments>" line each, in order.
    std::vector<std::string> Calls() const;

    const std::string& Directory() const { return _directory; }

private:
    std::string _directory;
};

// A runner that starts the scripts for real but only records its sleeps.
class RecordingRunner : public supervisor::ScriptRunner {
public:
    void Sleep(std::chrono::milliseconds duration) const override { sleeps.push_back(duration); }
    mutable std::vector<std::chrono::milliseconds> sleeps;
};

// A recording runner whose queries cannot start, as when no pipe can be made.
class BrokenPipeRunner : public RecordingRunner {
public:
    Output Capture(const std::vector<std::string>& /*argv*/) const override {
        throw std::runtime_error("popen() failed.");
    }
};

}  // namespace qel::test
