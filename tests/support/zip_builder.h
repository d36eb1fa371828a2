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

// An ASi Unix extra field (0x756e) with a file mode and a link target; unzip takes the mode from it
// when the entry's external attributes carry none.
inline std::string AsiUnixField(uint16_t mode, const std::string& link) {
    std::string body;
    const auto le = [&body](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            body += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    le(mode, 2), le(0, 4), le(0, 2), le(0, 2);  // mode, device, user and group
    body += link;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    std::string field;
    const size_t length = 4 + body.size();
    field += {'\x6e', '\x75', static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
    for (int shift = 0; shift < 32; shift += 8) {
        field += static_cast<char>((crc >> shift) & 0xff);
    }
    return field + body;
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

namespace zip_detail {

inline void U16(std::vector<uint8_t>& to, uint32_t v) {
    to.push_back(static_cast<uint8_t>(v));
    to.push_back(static_cast<uint8_t>(v >> 8));
}

inline void U32(std::vector<uint8_t>& to, uint32_t v) {
    U16(to, v & 0xffff);
    U16(to, v >> 16);
}

inline void Text(std::vector<uint8_t>& to, const std::string& s) {
    to.insert(to.end(), s.begin(), s.end());
}

struct Packed {
    uint32_t crc;
    std::string data;
    uint32_t size;
    uint32_t method;
};

inline Packed Pack(const ZipEntry& entry) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    return {crc, entry.deflate ? Deflate(entry.data) : entry.data,
            entry.declaredSize ? entry.declaredSize : static_cast<uint32_t>(entry.data.size()), entry.deflate ? 8u : 0u};
}

}  // namespace zip_detail

// An entry's own header followed by its data.
inline std::vector<uint8_t> LocalRecord(const ZipEntry& entry) {
    using namespace zip_detail;
    const Packed packed = Pack(entry);
    const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;
    std::vector<uint8_t> out;
    U32(out, 0x04034b50);
    U16(out, 20), U16(out, 0), U16(out, packed.method), U16(out, 0), U16(out, 0x21);
    U32(out, packed.crc), U32(out, static_cast<uint32_t>(packed.data.size())), U32(out, packed.size);
    U16(out, static_cast<uint32_t>(localName.size())), U16(out, static_cast<uint32_t>(entry.extra.size()));
    Text(out, localName);
    Text(out, entry.extra);
    Text(out, packed.data);
    return out;
}

// An entry's central directory record, naming its own header at `offset`.
inline std::vector<uint8_t> CentralRecord(const ZipEntry& entry, uint32_t offset) {
    using namespace zip_detail;
    const Packed packed = Pack(entry);
    std::vector<uint8_t> out;
    U32(out, 0x02014b50);
    U16(out, 0x031e), U16(out, 20), U16(out, 0), U16(out, packed.method);
    U16(out, 0), U16(out, 0x21);
    U32(out, packed.crc), U32(out, static_cast<uint32_t>(packed.data.size())), U32(out, packed.size);
    U16(out, static_cast<uint32_t>(entry.name.size())), U16(out, static_cast<uint32_t>(entry.extra.size()));
    U16(out, 0), U16(out, 0), U16(out, 0), U32(out, entry.mode << 16), U32(out, offset);
    Text(out, entry.name);
    Text(out, entry.extra);
    return out;
}

// An end-of-central-directory record and the archive comment after it.
inline std::vector<uint8_t> EndRecord(uint32_t entries, uint32_t directorySize, uint32_t directoryOffset,
                                      const std::string& comment = "") {
    using namespace zip_detail;
    std::vector<uint8_t> out;
    U32(out, 0x06054b50);
    U16(out, 0), U16(out, 0);
    U16(out, entries), U16(out, entries);
    U32(out, directorySize), U32(out, directoryOffset), U16(out, static_cast<uint32_t>(comment.size()));
    Text(out, comment);
    return out;
}

// A whole archive with `comment`; `at` is where it will start in the file that holds it (its
// records count their offsets from the file's start, as zip -A leaves them after a prefix).
inline std::vector<uint8_t> BuildZip(const std::vector<ZipEntry>& entries, const std::string& comment = "",
                                     uint32_t at = 0) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> directory;
    uint32_t listed = 0;
    for (const ZipEntry& entry : entries) {
        const uint32_t offset = at + static_cast<uint32_t>(out.size());
        const std::vector<uint8_t> local = LocalRecord(entry);
        out.insert(out.end(), local.begin(), local.end());
        if (!entry.listed) {
            continue;
        }
        ++listed;
        const std::vector<uint8_t> central = CentralRecord(entry, offset);
        directory.insert(directory.end(), central.begin(), central.end());
    }
    const uint32_t directoryOffset = at + static_cast<uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    const std::vector<uint8_t> end =
        EndRecord(listed, static_cast<uint32_t>(directory.size()), directoryOffset, comment);
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

}  // namespace qel::test
