// Checks an uploaded zip file before anything unpacks it: it must be a whole, plain zip archive
// whose entries are regular files or directories with relative names that stay inside the folder
// they are unpacked to, and whose unpacked size stays within bounds. Every byte of the file must
// belong to an entry, the central directory or the end record, which is the last end-record
// signature in the file and whose comment, if any, is plain text: so that Debian's unzip and
// busybox's unzip find in it the same entries as this check. What it reads of an archive that
// passes is all that the supervisor writes anew for unzip (zip_package_rewrite.h): what it does not
// read, such as a mode in an extra field, never reaches unzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::supervisor {

struct ZipLimits {
    uint64_t maxUnpackedSize = 256ull * 1024 * 1024;
    size_t maxEntries = 20000;
};

// One entry of an archive that passed, as the check read it from its central directory record.
struct ZipPackageEntry {
    // Byte for byte as the record has it; a folder's ends with a slash.
    std::string name;
    // Flag bit 11: the name is UTF-8.
    bool utf8Name = false;
    // 0 (stored) or 8 (deflated).
    uint16_t method = 0;
    // MS-DOS time and date.
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc = 0;
    uint32_t packedSize = 0;
    uint32_t unpackedSize = 0;
    // Where its compressed data (packedSize bytes) lies in the archive.
    size_t dataOffset = 0;

    bool IsFolder() const { return !name.empty() && name.back() == '/'; }
};

// What the check makes of an archive: why it does not pass, for the log; or, when it passes (the
// fault is empty), its entries in the order of its central directory.
struct ZipPackageReading {
    std::string fault;
    std::vector<ZipPackageEntry> entries;
};

ZipPackageReading ReadZipPackage(const uint8_t* data, size_t size, const ZipLimits& limits = ZipLimits());

// Empty when the archive passes; otherwise why it does not, for the log.
std::string FindZipFault(const uint8_t* data, size_t size, const ZipLimits& limits = ZipLimits());

}  // namespace qel::supervisor
