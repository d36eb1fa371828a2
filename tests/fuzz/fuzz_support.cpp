#include "fuzz/fuzz_support.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qel::fuzz {

void SilenceLogs() {
    if (std::getenv("QEL_FUZZ_LOG") != nullptr) {
        return;
    }
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Enabled, "false");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
    el::Loggers::setDefaultConfigurations(conf, true);
    el::Loggers::reconfigureAllLoggers(conf);
}

const std::string& ScratchDirectory() {
    static const std::string directory = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("fuzz: mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    return directory;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    unlink((path + ".new").c_str());
    unlink((path + ".old").c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("fuzz: open");
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror("fuzz: write");
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace qel::fuzz
