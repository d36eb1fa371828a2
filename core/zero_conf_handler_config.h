// The mDNS services a graphics package declares: Avahi service files (".service", XML) in
// "/var/lib/qel/graphics/services/", read into entries for the zero-conf handler.
#pragma once

#include <string>
#include <vector>

#include "core/izero_conf_handler.h"

namespace qel::core {

inline constexpr const char* kZeroConfServiceDirectory = "/var/lib/qel/graphics/services/";

// Reads every usable service file of the directory, in the order the directory lists them.
// A directory that cannot be opened is logged and gives no entries; unusable files are skipped.
std::vector<ZeroConfHandlerConfigEntry> GetZeroConfHandlerConfig();
// The same for another directory (its path ends with '/').
std::vector<ZeroConfHandlerConfigEntry> GetZeroConfHandlerConfig(const std::string& directory);

}  // namespace qel::core
