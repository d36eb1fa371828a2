// The check of an uploaded graphics package (a zip archive) before the image's script unpacks it,
// and the archive written anew from what it accepted: the check must accept that one too, with the
// same entries, the same data and nothing the check would carry over from the first.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "supervisor/zip_package_check.h"
#include "supervisor/zip_package_rewrite.h"

namespace {

using qel::supervisor::ZipPackageEntry;
using qel::supervisor::ZipPackageReading;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "zip rewrite: %s\n", what);
    std::abort();
}

std::string_view Data(const uint8_t* archive, const ZipPackageEntry& entry) {
    return {reinterpret_cast<const char*>(archive + entry.dataOffset), entry.packedSize};
}

std::vector<uint8_t> Rewrite(const uint8_t* data, const ZipPackageReading& reading) {
    std::vector<uint8_t> rewritten;
    const bool written = qel::supervisor::RewriteZipPackage(
        data, reading.entries, [&rewritten](const uint8_t* bytes, size_t count) {
            rewritten.insert(rewritten.end(), bytes, bytes + count);
            return true;
        });
    if (!written) {
        Fail("not written");
    }
    return rewritten;
}

void CheckRewrite(const uint8_t* data, size_t size, const ZipPackageReading& reading,
                  const qel::supervisor::ZipLimits& limits) {
    const std::vector<uint8_t> rewritten = Rewrite(data, reading);
    if (rewritten.size() > size) {
        Fail("larger than the archive it was written from");
    }
    const ZipPackageReading again = qel::supervisor::ReadZipPackage(rewritten.data(), rewritten.size(), limits);
    if (!again.fault.empty()) {
        std::fprintf(stderr, "fault: %s\n", again.fault.c_str());
        Fail("the check refuses it");
    }
    if (again.entries.size() != reading.entries.size()) {
        Fail("other entries");
    }
    for (size_t i = 0; i < again.entries.size(); ++i) {
        const ZipPackageEntry& before = reading.entries[i];
        const ZipPackageEntry& after = again.entries[i];
        if (after.name != before.name || after.utf8Name != before.utf8Name || after.method != before.method ||
            after.time != before.time || after.date != before.date || after.crc != before.crc ||
            after.packedSize != before.packedSize || after.unpackedSize != before.unpackedSize ||
            Data(rewritten.data(), after) != Data(data, before)) {
            Fail("an entry differs");
        }
    }
    // Nothing is left for a second rewriting to take away.
    if (Rewrite(rewritten.data(), again) != rewritten) {
        Fail("rewriting it once more changes it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small limits, so that archives at and over them are within the fuzzer's reach.
    qel::supervisor::ZipLimits small;
    small.maxUnpackedSize = 1 << 20;
    small.maxEntries = 64;
    for (const qel::supervisor::ZipLimits& limits : {small, qel::supervisor::ZipLimits()}) {
        const ZipPackageReading reading = qel::supervisor::ReadZipPackage(data, size, limits);
        if (reading.fault.empty()) {
            CheckRewrite(data, size, reading, limits);
        }
    }
    return 0;
}
