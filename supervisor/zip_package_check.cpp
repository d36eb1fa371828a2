#include "supervisor/zip_package_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace qel::supervisor {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxCommentSize = 0xffff;

uint16_t _U16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t _U32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Empty when `name` is a relative path that cannot leave the folder it is unpacked to.
std::string _NameFault(std::string_view name) {
    if (name.empty()) {
        return "an entry without a name";
    }
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        return "an entry name with a NUL or backslash";
    }
    if (name.front() == '/' || (name.size() >= 2 && name[1] == ':')) {
        return "an absolute entry name";
    }
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") {
            return "an entry name that climbs out of the package";
        }
        start = end + 1;
    }
    return {};
}

// The offset of the end-of-central-directory record, or `size` when there is none.
size_t _FindEnd(const uint8_t* data, size_t size) {
    if (size < kEndSize) {
        return size;
    }
    const size_t lowest = size - kEndSize > kMaxCommentSize ? size - kEndSize - kMaxCommentSize : 0;
    for (size_t at = size - kEndSize + 1; at-- > lowest;) {
        if (_U32(data + at) == kEndSignature && at + kEndSize + _U16(data + at + 20) == size) {
            return at;
        }
    }
    return size;
}

}  // namespace

std::string FindZipFault(const uint8_t* data, size_t size, const ZipLimits& limits) {
    if (size < kLocalSize || _U32(data) != kLocalSignature) {
        if (size >= kEndSize && _FindEnd(data, size) == 0) {
            return {};  // an empty archive: nothing to unpack
        }
        return "not a zip archive";
    }
    const size_t end = _FindEnd(data, size);
    if (end == size) {
        return "a truncated zip archive (no end record)";
    }
    const uint8_t* record = data + end;
    const uint16_t entries = _U16(record + 10);
    const uint32_t directorySize = _U32(record + 12);
    const uint32_t directoryOffset = _U32(record + 16);
    if (_U16(record + 4) != 0 || _U16(record + 6) != 0 || _U16(record + 8) != entries) {
        return "a multi-part zip archive";
    }
    if (entries == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff) {
        return "a ZIP64 archive";
    }
    if (static_cast<uint64_t>(directoryOffset) + directorySize > end) {
        return "a truncated zip archive (central directory out of bounds)";
    }
    if (entries > limits.maxEntries) {
        return "too many entries";
    }

    uint64_t unpacked = 0;
    size_t at = directoryOffset;
    const size_t directoryEnd = static_cast<size_t>(directoryOffset) + directorySize;
    for (uint16_t i = 0; i < entries; ++i) {
        if (at + kCentralSize > directoryEnd || _U32(data + at) != kCentralSignature) {
            return "a damaged central directory";
        }
        const uint8_t* entry = data + at;
        const uint32_t packedSize = _U32(entry + 20);
        const uint32_t unpackedSize = _U32(entry + 24);
        const size_t nameSize = _U16(entry + 28);
        const size_t extraSize = _U16(entry + 30);
        const size_t commentSize = _U16(entry + 32);
        const uint32_t attributes = _U32(entry + 38);
        const uint32_t localOffset = _U32(entry + 42);
        const size_t next = at + kCentralSize + nameSize + extraSize + commentSize;
        if (next > directoryEnd) {
            return "a damaged central directory";
        }
        const std::string_view name(reinterpret_cast<const char*>(entry + kCentralSize), nameSize);
        if (std::string fault = _NameFault(name); !fault.empty()) {
            return fault;
        }
        const uint32_t type = (attributes >> 16) & S_IFMT;
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            return "an entry that is a symbolic link or special file";
        }
        if (packedSize == 0xffffffff || unpackedSize == 0xffffffff || localOffset == 0xffffffff) {
            return "a ZIP64 entry";
        }
        unpacked += unpackedSize;
        if (unpacked > limits.maxUnpackedSize) {
            return "an unpacked size above the limit";
        }
        // The entry's own header and data must lie whole before the central directory and name
        // the same file, so that no tool unpacks something else than was checked here.
        if (static_cast<uint64_t>(localOffset) + kLocalSize > directoryOffset ||
            _U32(data + localOffset) != kLocalSignature) {
            return "a truncated zip archive (entry out of bounds)";
        }
        const uint8_t* local = data + localOffset;
        const size_t localNameSize = _U16(local + 26);
        const uint64_t dataEnd =
            static_cast<uint64_t>(localOffset) + kLocalSize + localNameSize + _U16(local + 28) + packedSize;
        if (dataEnd > directoryOffset) {
            return "a truncated zip archive (entry out of bounds)";
        }
        if (std::string_view(reinterpret_cast<const char*>(local + kLocalSize), localNameSize) != name) {
            return "an entry whose names disagree";
        }
        at = next;
    }
    return {};
}

}  // namespace qel::supervisor
