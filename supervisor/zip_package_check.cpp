#include "supervisor/zip_package_check.h"

#include <sys/stat.h>

#include <zlib.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "supervisor/zip_format.h"

namespace qel::supervisor {

namespace {

using namespace zip;

constexpr size_t kMaxCommentSize = 0xffff;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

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

// The offset of the last end-of-central-directory signature in the file, or `size` when there is
// none. Debian's unzip takes the last one it finds, whatever follows it, and busybox's unzip the
// last one whose central directory lies before it.
size_t _LastEndSignature(const uint8_t* data, size_t size) {
    for (size_t at = size >= 4 ? size - 3 : 0; at-- > 0;) {
        if (_U32(data + at) == kEndSignature) {
            return at;
        }
    }
    return size;
}

// Whether some end record's comment reaches exactly the end of the file.
bool _SomeEndRecordReachesTheEnd(const uint8_t* data, size_t size) {
    if (size < kEndSize) {
        return false;
    }
    const size_t lowest = size - kEndSize > kMaxCommentSize ? size - kEndSize - kMaxCommentSize : 0;
    for (size_t at = size - kEndSize + 1; at-- > lowest;) {
        if (_U32(data + at) == kEndSignature && at + kEndSize + _U16(data + at + 20) == size) {
            return true;
        }
    }
    return false;
}

// Empty when the archive comment is plain text: well-formed UTF-8 of printable characters, tabs and
// line ends. No zip record signature can hide in such a comment, as each holds a control byte.
std::string _CommentFault(const uint8_t* text, size_t size) {
    for (size_t at = 0; at < size;) {
        const uint8_t lead = text[at];
        if (lead < 0x80) {
            if ((lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') || lead == 0x7f) {
                return "an archive comment that is not plain text";
            }
            ++at;
            continue;
        }
        // The length of the sequence and the lowest code point it may encode (no overlong forms).
        const size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                              : lead >= 0xf0 && lead <= 0xf4                                ? 4
                                                                                            : 0;
        if (length == 0 || at + length > size) {
            return "an archive comment that is not plain text";
        }
        uint32_t code = lead & (0x7f >> length);
        for (size_t i = 1; i < length; ++i) {
            if ((text[at + i] & 0xc0) != 0x80) {
                return "an archive comment that is not plain text";
            }
            code = (code << 6) | (text[at + i] & 0x3f);
        }
        const uint32_t lowest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code <= 0x9f) {
            return "an archive comment that is not plain text";  // overlong, surrogate, beyond Unicode or C1
        }
        at += length;
    }
    return {};
}

// Where one entry's bytes lie: its own header, name, extra field, data and data descriptor.
struct Extent {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Empty when an extra field block is whole and every name it carries passes as an entry name:
// unzip takes an Info-ZIP Unicode path field (0x7075) for the entry's name, so its name is checked
// like the entry's own. The PKWARE Unix field (0x000d) may carry a link's target and is refused.
std::string _ExtraFault(const uint8_t* extra, size_t size) {
    constexpr uint16_t kUnicodePath = 0x7075;
    constexpr uint16_t kPkwareUnix = 0x000d;
    constexpr size_t kUnicodePathHeader = 5;  // version (1 byte) and the CRC of the entry's name
    size_t at = 0;
    while (at + 4 <= size) {
        const uint16_t id = _U16(extra + at);
        const size_t length = _U16(extra + at + 2);
        if (at + 4 + length > size) {
            return "a damaged extra field";
        }
        const uint8_t* field = extra + at + 4;
        if (id == kUnicodePath) {
            if (length < kUnicodePathHeader) {
                return "a damaged extra field";
            }
            const std::string_view name(reinterpret_cast<const char*>(field + kUnicodePathHeader),
                                        length - kUnicodePathHeader);
            if (std::string fault = _NameFault(name); !fault.empty()) {
                return fault + " (in its Unicode path field)";
            }
        } else if (id == kPkwareUnix) {
            return "an entry with a PKWARE Unix extra field";
        }
        at += 4 + length;
    }
    return at == size ? std::string() : "a damaged extra field";
}

// Unpacks an entry's data as unzip would, to measure it: its size and CRC-32 into `size` and `crc`.
// Stops with a fault once the size passes `budget`, or when the data is not a whole stream.
std::string _Unpack(const uint8_t* data, size_t packedSize, uint16_t method, uint64_t budget, uint64_t& size,
                    uint32_t& crc) {
    crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    if (method == kStored) {
        size = packedSize;
        if (size > budget) {
            return "an unpacked size above the limit";
        }
        for (size_t done = 0; done < packedSize;) {
            const uInt chunk = static_cast<uInt>(std::min<size_t>(packedSize - done, 1u << 30));
            crc = static_cast<uint32_t>(crc32(crc, data + done, chunk));
            done += chunk;
        }
        return {};
    }
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return "an entry that could not be unpacked";
    }
    std::vector<uint8_t> buffer(64 * 1024);
    size = 0;
    std::string fault;
    size_t consumed = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        if (stream.avail_in == 0 && consumed < packedSize) {
            const size_t chunk = std::min<size_t>(packedSize - consumed, 1u << 30);
            stream.next_in = const_cast<Bytef*>(data + consumed);
            stream.avail_in = static_cast<uInt>(chunk);
            consumed += chunk;
        }
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        result = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = buffer.size() - stream.avail_out;
        size += produced;
        crc = static_cast<uint32_t>(crc32(crc, buffer.data(), static_cast<uInt>(produced)));
        if (size > budget) {
            fault = "an unpacked size above the limit";
            break;
        }
    }
    inflateEnd(&stream);
    if (fault.empty() && result != Z_STREAM_END) {
        fault = "an entry whose compressed data is damaged";
    }
    return fault;
}

// Why the archive does not pass, or empty; its entries go to `accepted` as they are read.
std::string _Read(const uint8_t* data, size_t size, const ZipLimits& limits, std::vector<ZipPackageEntry>& accepted) {
    // The end record is the one both unzip programs take, the last signature in the file, and it
    // must end the file with its comment: an end record whose comment holds a further archive, or
    // bytes after the comment, would have one program unpack what this check never saw.
    const size_t end = _LastEndSignature(data, size);
    if (end == size) {
        return size >= 4 && _U32(data) == kLocalSignature ? "a truncated zip archive (no end record)"
                                                          : "not a zip archive";
    }
    if (end + kEndSize > size || end + kEndSize + _U16(data + end + 20) != size) {
        return _SomeEndRecordReachesTheEnd(data, size) ? "an end record that is not the last end-record signature"
                                                       : "a truncated zip archive (no end record)";
    }
    const uint8_t* record = data + end;
    if (std::string fault = _CommentFault(record + kEndSize, size - end - kEndSize); !fault.empty()) {
        return fault;
    }
    // unzip looks for a ZIP64 locator just before the end record and may take its records instead.
    if (end >= kZip64LocatorSize && _U32(data + end - kZip64LocatorSize) == kZip64LocatorSignature) {
        return "a ZIP64 archive";
    }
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
    accepted.reserve(entries);

    // What unzip unpacks is measured, not taken from the records: every entry is unpacked here
    // (within the limit) and must match its records. Debian's unzip reads the central directory,
    // busybox's unzip the entries' own headers one after the other, so both must describe the
    // same entries: each header must belong to a listed entry, and every byte of the file must be
    // an entry's header, data or data descriptor, the central directory or the end record with its
    // comment. Nothing may come first, such as a self-extractor's program, which unzip would skip
    // by its own reckoning; an archive without entries is held to the same: its end record starts
    // the file.
    uint64_t declared = 0;
    uint64_t unpacked = 0;
    std::vector<Extent> extents;
    size_t at = directoryOffset;
    const size_t directoryEnd = static_cast<size_t>(directoryOffset) + directorySize;
    if (directoryEnd != end) {
        return "data between the central directory and the end record";
    }
    for (uint16_t i = 0; i < entries; ++i) {
        if (at + kCentralSize > directoryEnd || _U32(data + at) != kCentralSignature) {
            return "a damaged central directory";
        }
        const uint8_t* entry = data + at;
        const uint16_t flags = _U16(entry + 8);
        const uint16_t method = _U16(entry + 10);
        const uint32_t crc = _U32(entry + 16);
        const uint32_t packedSize = _U32(entry + 20);
        const uint32_t unpackedSize = _U32(entry + 24);
        const size_t nameSize = _U16(entry + 28);
        const size_t extraSize = _U16(entry + 30);
        const size_t commentSize = _U16(entry + 32);
        const uint32_t attributes = _U32(entry + 38);
        const uint16_t startDisk = _U16(entry + 34);
        const uint32_t localOffset = _U32(entry + 42);
        const size_t next = at + kCentralSize + nameSize + extraSize + commentSize;
        if (next > directoryEnd) {
            return "a damaged central directory";
        }
        const std::string_view name(reinterpret_cast<const char*>(entry + kCentralSize), nameSize);
        if (std::string fault = _NameFault(name); !fault.empty()) {
            return fault;
        }
        if (std::string fault = _ExtraFault(entry + kCentralSize + nameSize, extraSize); !fault.empty()) {
            return fault;
        }
        const uint32_t type = (attributes >> 16) & S_IFMT;
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            return "an entry that is a symbolic link or special file";
        }
        if (packedSize == 0xffffffff || unpackedSize == 0xffffffff || localOffset == 0xffffffff) {
            return "a ZIP64 entry";
        }
        if (startDisk != 0) {
            return "a multi-part zip archive";
        }
        if ((flags & kEncrypted) != 0) {
            return "an encrypted entry";
        }
        if (method != kStored && method != kDeflated) {
            return "an entry compressed otherwise than stored or deflated";
        }
        declared += unpackedSize;
        if (declared > limits.maxUnpackedSize) {
            return "an unpacked size above the limit";
        }
        // The entry's own header and data must lie whole before the central directory and
        // describe the same file as its directory record.
        if (static_cast<uint64_t>(localOffset) + kLocalSize > directoryOffset ||
            _U32(data + localOffset) != kLocalSignature) {
            return "a truncated zip archive (entry out of bounds)";
        }
        const uint8_t* local = data + localOffset;
        const size_t localNameSize = _U16(local + 26);
        const size_t localExtraSize = _U16(local + 28);
        const uint64_t dataBegin = static_cast<uint64_t>(localOffset) + kLocalSize + localNameSize + localExtraSize;
        uint64_t recordEnd = dataBegin + packedSize;
        if (recordEnd > directoryOffset) {
            return "a truncated zip archive (entry out of bounds)";
        }
        if (std::string_view(reinterpret_cast<const char*>(local + kLocalSize), localNameSize) != name) {
            return "an entry whose names disagree";
        }
        if (std::string fault = _ExtraFault(local + kLocalSize + localNameSize, localExtraSize); !fault.empty()) {
            return fault;
        }
        const uint16_t localFlags = _U16(local + 6);
        const bool hasDescriptor = (flags & kDataDescriptor) != 0;
        // Behind a data descriptor the entry's own header may leave its CRC and sizes at zero (zip
        // writes the unpacked size there, zipfile nothing), but may not state other ones.
        const auto agrees = [hasDescriptor](uint32_t stated, uint32_t listed) {
            return stated == listed || (hasDescriptor && stated == 0);
        };
        if (_U16(local + 8) != method || ((localFlags ^ flags) & (kEncrypted | kDataDescriptor)) != 0 ||
            !agrees(_U32(local + 14), crc) || !agrees(_U32(local + 18), packedSize) ||
            !agrees(_U32(local + 22), unpackedSize)) {
            return "an entry whose records disagree";
        }
        if (hasDescriptor) {
            // CRC and sizes after the data, with or without their signature, as the directory has them.
            const auto describes = [&](uint64_t from) {
                return from + 12 <= directoryOffset && _U32(data + from) == crc &&
                       _U32(data + from + 4) == packedSize && _U32(data + from + 8) == unpackedSize;
            };
            if (recordEnd + 4 <= directoryOffset && _U32(data + recordEnd) == kDescriptorSignature &&
                describes(recordEnd + 4)) {
                recordEnd += 16;
            } else if (describes(recordEnd)) {
                recordEnd += 12;
            } else {
                return "an entry whose data descriptor disagrees with its records";
            }
        }
        uint64_t size = 0;
        uint32_t measuredCrc = 0;
        if (std::string fault = _Unpack(data + dataBegin, packedSize, method, limits.maxUnpackedSize - unpacked, size,
                                        measuredCrc);
            !fault.empty()) {
            return fault;
        }
        unpacked += size;
        if (size != unpackedSize) {
            return "an entry whose unpacked size differs from its records";
        }
        if (measuredCrc != crc) {
            return "an entry whose CRC-32 differs from its records";
        }
        extents.push_back({localOffset, recordEnd});
        accepted.push_back({std::string(name), (flags & kUtf8Name) != 0, method, _U16(entry + 12), _U16(entry + 14), crc,
                            packedSize, unpackedSize, static_cast<size_t>(dataBegin)});
        at = next;
    }
    if (at != directoryEnd) {
        return "data in the central directory that no entry takes";
    }
    std::sort(extents.begin(), extents.end(),
              [](const Extent& left, const Extent& right) { return left.begin < right.begin; });
    uint64_t expected = 0;
    for (const Extent& extent : extents) {
        if (extent.begin != expected) {
            return extent.begin < expected ? "entries that overlap" : "data that no listed entry takes";
        }
        expected = extent.end;
    }
    if (expected != directoryOffset) {
        return "data that no listed entry takes";
    }
    return {};
}

}  // namespace

ZipPackageReading ReadZipPackage(const uint8_t* data, size_t size, const ZipLimits& limits) {
    ZipPackageReading reading;
    reading.fault = _Read(data, size, limits, reading.entries);
    if (!reading.fault.empty()) {
        reading.entries.clear();
    }
    return reading;
}

std::string FindZipFault(const uint8_t* data, size_t size, const ZipLimits& limits) {
    return ReadZipPackage(data, size, limits).fault;
}

}  // namespace qel::supervisor
