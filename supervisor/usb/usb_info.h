// The USB information the administration page shows: what the image's USB handling wrote to the
// status file about the stick in the slot (every value passed on unchanged, an absent key as an
// empty text), and whether the unit's own image may take a firmware upgrade.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>

#include "base/semantic_version.h"

namespace qel::supervisor::usb {

// The status file's settings, key to value.
using UsbStatus = std::map<std::string, std::string>;

// The message's keys in the message's order, each with its value.
using UsbInfoValues = std::array<std::pair<const char*, std::string>, 20>;

// The oldest image version that can be upgraded from a stick.
extern const base::SemanticVersion kFirstUpgradableImageVersion;  // 1.2.0

// "1" when `imageVersion` is kFirstUpgradableImageVersion or later (a pre-release of 1.2.0 is
// earlier), else "0".
std::string FirmwareUpgradable(const base::SemanticVersion& imageVersion);

UsbInfoValues MakeUsbInfoValues(const UsbStatus& status, const base::SemanticVersion& imageVersion);

}  // namespace qel::supervisor::usb
