#include "supervisor/zip_package_rewrite.h"

#include <sys/stat.h>

#include <limits>

#include "supervisor/zip_format.h"

namespace qel::supervisor {

namespace {

using namespace zip;

// Version 2.0 of the format (folders, deflate) for reading; made on Unix, so that both unzip
// programs take the modes from the external attributes.
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionMadeByUnix = (3 << 8) | 20;
constexpr uint32_t kFileAttributes = (S_IFREG | 0644u) << 16;
constexpr uint32_t kFolderAttributes = ((S_IFDIR | 0755u) << 16) | 0x10;  // and the MS-DOS folder bit
// Headers and small entries are gathered up to this size before they go to the sink.
constexpr size_t kBufferSize = 64 * 1024;

// Gathers small pieces for the sink and hands it large ones directly; once the sink has failed,
// nothing more goes to it.
class BufferedSink {
public:
    explicit BufferedSink(const ZipSink& sink) : _sink(sink) { _buffer.reserve(kBufferSize); }

    void U16(uint16_t value) {
        _buffer.push_back(static_cast<uint8_t>(value));
        _buffer.push_back(static_cast<uint8_t>(value >> 8));
        _written += 2;
    }
    void U32(uint32_t value) {
        U16(static_cast<uint16_t>(value));
        U16(static_cast<uint16_t>(value >> 16));
    }
    // Gathered when they fit the buffer, else handed over after what is gathered.
    bool Bytes(const uint8_t* bytes, size_t size) {
        _written += size;
        if (_buffer.size() + size <= kBufferSize) {
            _buffer.insert(_buffer.end(), bytes, bytes + size);
            return _ok;
        }
        return Flush() && (_ok = _sink(bytes, size));
    }
    bool Flush() {
        if (_ok && !_buffer.empty()) {
            _ok = _sink(_buffer.data(), _buffer.size());
        }
        _buffer.clear();
        return _ok;
    }
    // Bytes written so far, counted from the start of the archive.
    uint64_t Written() const { return _written; }

private:
    const ZipSink& _sink;
    std::vector<uint8_t> _buffer;
    uint64_t _written = 0;
    bool _ok = true;
};

// The fields a local header and a directory record share, from "version needed" to the lengths
// of the name and (empty) extra field.
void _CommonFields(BufferedSink& out, const ZipPackageEntry& entry) {
    out.U16(kVersionNeeded);
    out.U16(entry.utf8Name ? kUtf8Name : 0);
    out.U16(entry.method);
    out.U16(entry.time);
    out.U16(entry.date);
    out.U32(entry.crc);
    out.U32(entry.packedSize);
    out.U32(entry.unpackedSize);
    out.U16(static_cast<uint16_t>(entry.name.size()));
    out.U16(0);
}

const uint8_t* _Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

bool RewriteZipPackage(const uint8_t* archive, const std::vector<ZipPackageEntry>& entries, const ZipSink& sink) {
    // Offsets and sizes of 0xffffffff, and 0xffff entries, would say ZIP64.
    constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();
    if (entries.size() >= std::numeric_limits<uint16_t>::max()) {
        return false;
    }
    BufferedSink out(sink);
    std::vector<uint32_t> offsets;
    offsets.reserve(entries.size());
    for (const ZipPackageEntry& entry : entries) {
        if (out.Written() >= kMaxOffset || entry.name.size() > std::numeric_limits<uint16_t>::max()) {
            return false;
        }
        offsets.push_back(static_cast<uint32_t>(out.Written()));
        out.U32(kLocalSignature);
        _CommonFields(out, entry);
        if (!out.Bytes(_Bytes(entry.name), entry.name.size()) ||
            !out.Bytes(archive + entry.dataOffset, entry.packedSize)) {
            return false;
        }
    }
    const uint64_t directoryOffset = out.Written();
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipPackageEntry& entry = entries[i];
        out.U32(kCentralSignature);
        out.U16(kVersionMadeByUnix);
        _CommonFields(out, entry);
        out.U16(0);  // comment length
        out.U16(0);  // disk
        out.U16(0);  // internal attributes
        out.U32(entry.IsFolder() ? kFolderAttributes : kFileAttributes);
        out.U32(offsets[i]);
        if (!out.Bytes(_Bytes(entry.name), entry.name.size())) {
            return false;
        }
    }
    const uint64_t directorySize = out.Written() - directoryOffset;
    if (directoryOffset >= kMaxOffset || directorySize >= kMaxOffset) {
        return false;
    }
    out.U32(kEndSignature);
    out.U16(0);  // this disk
    out.U16(0);  // the directory's disk
    out.U16(static_cast<uint16_t>(entries.size()));
    out.U16(static_cast<uint16_t>(entries.size()));
    out.U32(static_cast<uint32_t>(directorySize));
    out.U32(static_cast<uint32_t>(directoryOffset));
    out.U16(0);  // comment length
    return out.Flush();
}

}  // namespace qel::supervisor
