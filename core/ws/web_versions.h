// The versions the daemon announces to the pages: in the orientation message of every new
// connection and in the information reply.
#pragma once

#include "base/semantic_version.h"

namespace qel::core::ws {

// The web protocol version, 1.3.0.
const base::SemanticVersion& WebProtocolVersion();
// The application software version, 1.4.18.
const base::SemanticVersion& ApplicationSoftwareVersion();
// The unit's image version, read from the image's version files once; 0.0.0 when they are missing.
const base::SemanticVersion& BaseImageVersion();
// The range of target platforms the daemon serves: 0.0.0 to 2.999.999.
const base::SemanticVersion& TargetPlatformVersionMin();
const base::SemanticVersion& TargetPlatformVersionMax();

}  // namespace qel::core::ws
