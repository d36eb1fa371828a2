// Record signatures and flag bits of the zip format, as the check reads them and the rewriting
// writes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::supervisor::zip {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
// Sizes of the fixed parts of an entry's own header, a directory record and the end record.
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
// General purpose flag bits.
constexpr uint16_t kEncrypted = 0x0001;
constexpr uint16_t kDataDescriptor = 0x0008;
constexpr uint16_t kUtf8Name = 0x0800;

}  // namespace qel::supervisor::zip
