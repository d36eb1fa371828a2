// Builds small zip archives (stored or deflated) for tests, including broken and hostile ones.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

struct ZipEntry {
    std::string name;
    std::string data;
    // Unix file mode kept in the entry's external attributes (0: none).
    uint32_t mode = 0100644;
    // The name in the entry's own header when it differs from the directory's.
    std::string localName{};
    // The unpacked size both records declare (0: the data's size).
    uint32_t declaredSize = 0;
    // The extra field of both records (id, length and data of each field, little-endian).
    std::string extra{};
    // Compressed with deflate instead of stored.
    bool deflate = false;
    // Listed in the central directory; an unlisted entry has its own header and data only.
    bool listed = true;
};

// An Info-ZIP Unicode path extra field (0x7075) that names `path`; unzip takes it for the entry's
// name when `crcOfName` is the CRC-32 of the name in the entry's records.
inline std::string UnicodePathField(const std::string& path, const std::string& name) {
    const uint32_t crcOfName =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
    std::string field;
    const size_t length = 5 + path.size();
    field += {'\x75', '\x70', static_cast<char>(length & 0xff), static_cast<char>(length >> 8), '\x01'};
    for (int shift = 0; shift < 32; shift += 8) {
        field += static_cast<char>((crcOfName >> shift) & 0xff);
    }
    return field + path;
}

// Raw deflate data (no zlib header) of `data`, as zip entries carry it.
inline std::string Deflate(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::vector<uint8_t> BuildZip(const std::vector<ZipEntry>& entries) {
    std::vector<uint8_t> out;
    auto u16 = [](std::vector<uint8_t>& to, uint32_t v) {
        to.push_back(static_cast<uint8_t>(v));
        to.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&u16](std::vector<uint8_t>& to, uint32_t v) {
        u16(to, v & 0xffff);
        u16(to, v >> 16);
    };
    auto text = [](std::vector<uint8_t>& to, const std::string& s) { to.insert(to.end(), s.begin(), s.end()); };
    std::vector<uint8_t> directory;
    uint32_t listed = 0;
    for (const ZipEntry& entry : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const std::string packed = entry.deflate ? Deflate(entry.data) : entry.data;
        const uint32_t size = entry.declaredSize ? entry.declaredSize : static_cast<uint32_t>(entry.data.size());
        const uint32_t packedSize = static_cast<uint32_t>(packed.size());
        const uint32_t method = entry.deflate ? 8 : 0;
        const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;
        u32(out, 0x04034b50);
        u16(out, 20), u16(out, 0), u16(out, method), u16(out, 0), u16(out, 0x21);
        u32(out, crc), u32(out, packedSize), u32(out, size);
        u16(out, static_cast<uint32_t>(localName.size())), u16(out, static_cast<uint32_t>(entry.extra.size()));
        text(out, localName);
        text(out, entry.extra);
        text(out, packed);
        if (!entry.listed) {
            continue;
        }
        ++listed;
        u32(directory, 0x02014b50);
        u16(directory, 0x031e), u16(directory, 20), u16(directory, 0), u16(directory, method);
        u16(directory, 0), u16(directory, 0x21);
        u32(directory, crc), u32(directory, packedSize), u32(directory, size);
        u16(directory, static_cast<uint32_t>(entry.name.size())), u16(directory, static_cast<uint32_t>(entry.extra.size()));
        u16(directory, 0), u16(directory, 0), u16(directory, 0), u32(directory, entry.mode << 16), u32(directory, offset);
        text(directory, entry.name);
        text(directory, entry.extra);
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    u32(out, 0x06054b50);
    u16(out, 0), u16(out, 0);
    u16(out, listed), u16(out, listed);
    u32(out, static_cast<uint32_t>(directory.size())), u32(out, directoryOffset), u16(out, 0);
    return out;
}

}  // namespace qel::test
