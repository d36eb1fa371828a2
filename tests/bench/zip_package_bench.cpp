// What an upload of a large graphics package costs the supervisor before the script runs: the zip
// check (which unpacks every entry to measure it), and writing the archive anew from what it read
// to a file, as the upload does. The package: `range(0)` MiB in files of 64 KiB, half of them
// deflated text, half stored bytes that deflate would not shrink.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/zip_builder.h"
#include "supervisor/zip_package_check.h"
#include "supervisor/zip_package_rewrite.h"

namespace {

using namespace qel;

std::vector<uint8_t> Package(int mebibytes) {
    constexpr size_t kFileSize = 64 * 1024;
    std::vector<test::ZipEntry> entries{{"web/", "", 040755}};
    uint32_t seed = 1;
    for (int i = 0; i < mebibytes * 16; ++i) {
        std::string data(kFileSize, '\0');
        const bool text = i % 2 == 0;
        for (char& byte : data) {
            seed = seed * 1103515245 + 12345;
            byte = text ? static_cast<char>('a' + (seed >> 16) % 8) : static_cast<char>(seed >> 16);
        }
        entries.push_back({"web/page" + std::to_string(i) + ".html", data, 0100644, "", 0, "", text});
    }
    return test::BuildZip(entries);
}

void Check(benchmark::State& state) {
    const std::vector<uint8_t> package = Package(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const supervisor::ZipPackageReading reading = supervisor::ReadZipPackage(package.data(), package.size());
        if (!reading.fault.empty()) {
            state.SkipWithError(reading.fault.c_str());
        }
        benchmark::DoNotOptimize(reading.entries.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package.size()));
}

void RewriteToFile(benchmark::State& state) {
    const std::vector<uint8_t> package = Package(static_cast<int>(state.range(0)));
    const supervisor::ZipPackageReading reading = supervisor::ReadZipPackage(package.data(), package.size());
    char path[] = "/tmp/zip_package_bench_XXXXXX";
    const int file = ::mkstemp(path);
    ::close(file);
    for (auto _ : state) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written = supervisor::RewriteZipPackage(package.data(), reading.entries,
                                                           [fd](const uint8_t* bytes, size_t size) {
                                                               return ::write(fd, bytes, size) == static_cast<ssize_t>(size);
                                                           });
        ::close(fd);
        if (!written) {
            state.SkipWithError("not written");
        }
    }
    ::unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package.size()));
}

BENCHMARK(Check)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(RewriteToFile)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
