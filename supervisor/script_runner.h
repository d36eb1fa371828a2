// Runs the programs and scripts of the unit's image for the supervisor and waits for them. A
// program is given as an argument vector and started directly, found on the executable search path
// when its name has no slash; no shell ever reads the words, so no text from a browser or a file
// can change what runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qel::supervisor {

class ScriptRunner {
public:
    // The wait status when a program could not be started at all (no such file, not executable):
    // what a shell reports for a command it cannot run, exit code 127.
    static constexpr int kNotStartedStatus = 127 << 8;

    struct Output {
        int status = -1;
        // Standard output, exactly as printed.
        std::string text;
    };

    virtual ~ScriptRunner() = default;

    // Runs `argv` with standard input from /dev/null and waits for its end. A script without a "#!"
    // line is run by /bin/sh, as a shell would run it. Returns the wait status
    // (exit code times 256 after a normal exit), kNotStartedStatus when the program cannot be
    // started, and -1 when no process could be made.
    virtual int Run(const std::vector<std::string>& argv) const;

    // Runs `argv` and collects its standard output to its end. A program that cannot be started
    // gives kNotStartedStatus and no output. Throws std::runtime_error("popen() failed.") when no
    // pipe or process could be made.
    virtual Output Capture(const std::vector<std::string>& argv) const;

    // The exit code of a wait status after a normal exit; a program killed by a signal counts as
    // 128 + the signal's number, as a shell reports it, and one that could not be waited for as
    // 255. Only a normal exit with code 0 gives 0.
    static int ExitCode(int status);

    // Sleeps the whole time, resuming after signals.
    virtual void Sleep(std::chrono::milliseconds duration) const;
};

}  // namespace qel::supervisor
