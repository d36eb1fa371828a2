// Writes an archive that passed the zip check anew, so that what the unzip programs of the image
// unpack is what the check read and nothing more: the entries it accepted, each a regular file
// (mode 0644) or a folder (mode 0755, its name ends with a slash), under the names it read, with
// their compressed data copied as they are. No extra field, comment or data descriptor is carried
// over, so no mode, link target, other name or further entry that a field could give reaches unzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "supervisor/zip_package_check.h"

namespace qel::supervisor {

// Takes the next bytes of the new archive; false when they could not be written.
using ZipSink = std::function<bool(const uint8_t* bytes, size_t size)>;

// Writes the new archive of `entries` (as ReadZipPackage read them from `archive`) to `sink`, in
// pieces: the compressed data goes straight from `archive`. The new archive is never larger than
// the one read. False when the sink fails.
bool RewriteZipPackage(const uint8_t* archive, const std::vector<ZipPackageEntry>& entries, const ZipSink& sink);

}  // namespace qel::supervisor
