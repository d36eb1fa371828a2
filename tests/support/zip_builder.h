// Builds small zip archives (stored, not compressed) for tests, including broken and hostile ones.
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
    std::string localName;
    // The unpacked size the directory declares (0: the data's size).
    uint32_t declaredSize = 0;
};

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
    for (const ZipEntry& entry : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const uint32_t size = static_cast<uint32_t>(entry.data.size());
        const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;
        u32(out, 0x04034b50);
        u16(out, 10), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
        u32(out, crc), u32(out, size), u32(out, size);
        u16(out, static_cast<uint32_t>(localName.size())), u16(out, 0);
        text(out, localName);
        text(out, entry.data);

        u32(directory, 0x02014b50);
        u16(directory, 0x031e), u16(directory, 10), u16(directory, 0), u16(directory, 0);
        u16(directory, 0), u16(directory, 0x21);
        u32(directory, crc), u32(directory, size), u32(directory, entry.declaredSize ? entry.declaredSize : size);
        u16(directory, static_cast<uint32_t>(entry.name.size())), u16(directory, 0), u16(directory, 0);
        u16(directory, 0), u16(directory, 0), u32(directory, entry.mode << 16), u32(directory, offset);
        text(directory, entry.name);
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    u32(out, 0x06054b50);
    u16(out, 0), u16(out, 0);
    u16(out, static_cast<uint32_t>(entries.size())), u16(out, static_cast<uint32_t>(entries.size()));
    u32(out, static_cast<uint32_t>(directory.size())), u32(out, directoryOffset), u16(out, 0);
    return out;
}

}  // namespace qel::test
