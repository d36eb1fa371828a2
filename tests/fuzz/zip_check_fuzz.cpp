// The check of an uploaded graphics package (a zip archive) before the image's script unpacks it.
#include "fuzz/fuzz_support.h"
#include "supervisor/zip_package_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small limits, so that archives at and over them are within the fuzzer's reach.
    qel::supervisor::ZipLimits limits;
    limits.maxUnpackedSize = 1 << 20;
    limits.maxEntries = 64;
    (void)qel::supervisor::FindZipFault(data, size, limits);
    (void)qel::supervisor::FindZipFault(data, size);
    return 0;
}
