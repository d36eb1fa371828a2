// Checks an uploaded zip file before anything unpacks it: it must be a whole, plain zip archive
// whose entries are regular files or directories with relative names that stay inside the folder
// they are unpacked to, and whose unpacked size stays within bounds. Every byte of the file must
// belong to an entry, the central directory or the end record, which is the last end-record
// signature in the file and whose comment, if any, is plain text: so that Debian's unzip and
// busybox's unzip find in it the same entries as this check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::supervisor {

struct ZipLimits {
    uint64_t maxUnpackedSize = 256ull * 1024 * 1024;
    size_t maxEntries = 20000;
};

// Empty when the archive passes; otherwise why it does not, for the log.
std::string FindZipFault(const uint8_t* data, size_t size, const ZipLimits& limits = ZipLimits());

}  // namespace qel::supervisor
