// The semantic version of a graphics package's web version, of the image version files and of
// the daemons: parsing, printing and comparing never fail, and a parsed version prints as text that
// parses back to the same version.
#include "base/semantic_version.h"
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using qel::base::SemanticVersion;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const SemanticVersion version = SemanticVersion::Parse(text);
    const std::string printed = version.ToString();
    if (version != SemanticVersion{} && SemanticVersion::Parse(printed) != version) {
        std::fprintf(stderr, "fuzz: \"%s\" does not read back as itself\n", printed.c_str());
        std::abort();
    }
    const SemanticVersion image = qel::base::ParseImageVersion(text);
    // One strict order: exactly one of <, == and > holds.
    const int holds = (version < image) + (version == image) + (version > image);
    if (holds != 1 || (version <= image) != !(version > image)) {
        std::fprintf(stderr, "fuzz: the order of versions is not strict\n");
        std::abort();
    }
    return 0;
}
