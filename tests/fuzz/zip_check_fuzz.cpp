// The check of an uploaded graphics package (a zip archive) before the image's script unpacks it,
// and the archive written anew from what it accepted: the check must accept that one too, with the
// same entries, the same data and nothing the check would carry over from the first. Each input is
// checked as it is, and as the choices for an archive that the test builder writes, which the check
// mostly accepts. The counts of archives accepted are printed at the end of a run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/zip_builder.h"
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

// Whether the check accepts the archive (with small limits, so that archives at and over them are
// within the fuzzer's reach, and with the supervisor's), rewriting and checking what it accepts.
bool CheckAndRewrite(const uint8_t* data, size_t size) {
    qel::supervisor::ZipLimits small;
    small.maxUnpackedSize = 1 << 20;
    small.maxEntries = 64;
    bool accepted = false;
    for (const qel::supervisor::ZipLimits& limits : {small, qel::supervisor::ZipLimits()}) {
        const ZipPackageReading reading = qel::supervisor::ReadZipPackage(data, size, limits);
        if (reading.fault.empty()) {
            CheckRewrite(data, size, reading, limits);
            accepted = true;
        }
    }
    return accepted;
}

// An archive of up to five entries whose names, modes, extra fields (none, an ASi Unix field, a
// Unicode path field or any bytes), data, compression and comment the input chooses.
std::vector<uint8_t> Built(const uint8_t* data, size_t size) {
    qel::fuzz::InputReader input(data, size);
    const auto text = [&input](size_t most) {
        const std::vector<uint8_t> bytes = input.Bytes(input.Byte() % most);
        return std::string(bytes.begin(), bytes.end());
    };
    // Names mostly of pieces that pass, and a few that do not; modes of files, folders and others.
    const auto name = [&input]() {
        static const char* const pieces[] = {"web", "/", "a", ".", "..", "\xc3\xa9", "\x82", "\\", ""};
        std::string built;
        for (uint8_t count = input.Byte() % 8; count > 0; --count) {
            const uint8_t byte = input.Byte();
            built += byte < sizeof pieces / sizeof *pieces ? pieces[byte] : byte < 0x80 ? "x" : std::string(1, char(byte));
        }
        return built;
    };
    std::vector<qel::test::ZipEntry> entries(input.Byte() % 6);
    for (qel::test::ZipEntry& entry : entries) {
        entry.name = name();
        const uint16_t mode = input.Word();
        static const uint32_t types[] = {0, 0100000, 0040000, 0120000};
        entry.mode = types[(mode >> 12) % 4] | (mode & 07777);
        const uint8_t choice = input.Byte();
        entry.deflate = (choice & 4) != 0;
        switch (choice % 4) {
            case 1: {
                const uint16_t mode = input.Word();
                entry.extra = qel::test::AsiUnixField(mode, text(16));
                break;
            }
            case 2:
                entry.extra = qel::test::UnicodePathField(text(24), entry.name);
                break;
            case 3:
                entry.extra = text(32);
                break;
            default:
                break;
        }
        entry.data = text(255);
    }
    const std::string comment = text(16);
    return qel::test::BuildZip(entries, comment);
}

struct Counts {
    size_t inputs = 0;
    size_t accepted = 0;
    size_t builtAccepted = 0;
} counts;

void PrintCounts() {
    std::fprintf(stderr, "zip_check: %zu inputs; accepted and rewritten: %zu as they came, %zu as built\n",
                 counts.inputs, counts.accepted, counts.builtAccepted);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    std::atexit(PrintCounts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++counts.inputs;
    counts.accepted += CheckAndRewrite(data, size);
    const std::vector<uint8_t> built = Built(data, size);
    counts.builtAccepted += CheckAndRewrite(built.data(), built.size());
    return 0;
}
