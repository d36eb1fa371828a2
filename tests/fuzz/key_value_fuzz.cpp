// The supervisor's key-value settings files (admin password, Wi-Fi and Ethernet settings): read,
// written back, and read again to the same settings.
#include "fuzz/fuzz_support.h"
#include "supervisor/key_value_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qel::supervisor::KeyValueFile;
    static const std::string path = qel::fuzz::ScratchDirectory() + "/settings.conf";
    qel::fuzz::WriteFile(path, data, size);
    const KeyValueFile file(path);
    const KeyValueFile::Map settings = file.Load();
    if (settings != KeyValueFile::Parse(std::string(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "fuzz: the file reads otherwise than its text\n");
        std::abort();
    }
    // What the format can carry survives a round trip through the file's text.
    const std::string text = KeyValueFile::Format(settings);
    if (file.Save(settings) && KeyValueFile::Parse(text) != settings) {
        std::fprintf(stderr, "fuzz: settings written and read back differ\n");
        std::abort();
    }
    return 0;
}
