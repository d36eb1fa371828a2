#include "supervisor/script_runner.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace qel::supervisor {

namespace {

// Owns a descriptor; closes it when it goes.
class _Fd {
public:
    explicit _Fd(int fd = -1) : _fd(fd) {}
    ~_Fd() { Reset(); }
    _Fd(const _Fd&) = delete;
    _Fd& operator=(const _Fd&) = delete;
    int Get() const { return _fd; }
    void Reset() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    int _fd;
};

std::vector<char*> _ArgumentPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& word : argv) {
        pointers.push_back(const_cast<char*>(word.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

int _Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// The file that running `name` starts: `name` itself when it holds a slash, else the first
// executable regular file of that name in the directories of PATH; empty when there is none.
std::string _FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* variable = ::getenv("PATH");
    const std::string path = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string directory = end > start ? path.substr(start, end - start) : std::string(".");
        const std::string candidate = directory + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Starts `argv` with standard input from /dev/null and, when `outputFd` is not negative, standard
// output to it. The process id, 0 when the program cannot be started, -1 when no process was made.
pid_t _Spawn(const std::vector<std::string>& argv, int outputFd) {
    if (argv.empty() || argv[0].empty()) {
        return 0;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    }
    // Every other descriptor stays with the supervisor: a script that leaves a service running
    // must not keep, say, the administration port open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> pointers = _ArgumentPointers(argv);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    if (error == ENOEXEC) {
        // An executable file the kernel cannot start: a script without a "#!" line, which a shell
        // (and execvp) runs with /bin/sh. The file found on the search path is given to it.
        const std::string path = _FindOnPath(argv[0]);
        std::vector<std::string> shell{"/bin/sh", path.empty() ? argv[0] : path};
        shell.insert(shell.end(), argv.begin() + 1, argv.end());
        std::vector<char*> shellPointers = _ArgumentPointers(shell);
        error = posix_spawn(&pid, shell[0].c_str(), &actions, nullptr, shellPointers.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) {
        return pid;
    }
    if (error == EAGAIN || error == ENOMEM) {
        LOG(ERROR) << "Could not start " << argv[0] << ": " << std::strerror(error);
        return -1;
    }
    LOG(ERROR) << "Could not run " << argv[0] << ": " << std::strerror(error);
    return 0;
}

}  // namespace

int ScriptRunner::ExitCode(int status) {
    if (status == -1) {
        return 255;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 255;
}

int ScriptRunner::Run(const std::vector<std::string>& argv) const {
    const pid_t pid = _Spawn(argv, -1);
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        return kNotStartedStatus;
    }
    return _Wait(pid);
}

ScriptRunner::Output ScriptRunner::Capture(const std::vector<std::string>& argv) const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("popen() failed.");
    }
    _Fd readEnd(fds[0]);
    _Fd writeEnd(fds[1]);
    const pid_t pid = _Spawn(argv, writeEnd.Get());
    writeEnd.Reset();
    if (pid < 0) {
        throw std::runtime_error("popen() failed.");
    }
    Output output;
    if (pid == 0) {
        output.status = kNotStartedStatus;
        return output;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (count > 0) {
            output.text.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.Reset();
    output.status = _Wait(pid);
    return output;
}

void ScriptRunner::Sleep(std::chrono::milliseconds duration) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(seconds.count());
    remaining.tv_nsec = static_cast<long>(std::chrono::nanoseconds(duration - seconds).count());
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace qel::supervisor
